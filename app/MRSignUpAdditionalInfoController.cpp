/*
 * Builds the registration questionnaire sheet, fills its four menus and turns the chosen answers
 * into a Register request. Each menu's change handler copies the shown text into the matching
 * label field. Every later step works from those label strings rather than from menu indexes:
 * validateSelections compares them with the localized title items, codeForTitle maps them back to
 * server codes through the answer tables, and the age label is parsed as an integer. submitSignUp
 * runs the answer checks before the identity-length checks, then sends through the account
 * service. pending_ and generation_ together allow one request at a time and drop a reply that a
 * Cancel has made stale.
 */
#include "app/MRSignUpAdditionalInfoController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRAccountService.h"
#include "app/MRLocalizedString.h"
#include "app/MRSheetWidgets.h"
#include "core/MRFieldRules.h"
#include "core/MRUserInfo.h"
#include "platform/app/AppLog.h"
#include "platform/app/Collation.h"

namespace {

// Server code sent for the "Other" item that closes every answer menu, whichever table the menu
// uses.
constexpr char kOtherCode[] = "OTHER";

// Only creates and names the combo box; its items are added later by setUpList or setUpAgeList
// from viewDidLoad.
QComboBox* makeList(const char* name, QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setObjectName(name);
    return list;
}

}  // namespace

const MRSignUpAdditionalInfoController::AnswerTable&
MRSignUpAdditionalInfoController::genderTable() {
    // Each table is built once, on first call, as a function-local static and shared by menu setup
    // and codeForTitle. The order of entries does not decide menu order, because setUpList sorts
    // the titles by collation.
    static const AnswerTable table = {{"M", "GENDER_MALE"}, {"F", "GENDER_FEMALE"}};
    return table;
}

const MRSignUpAdditionalInfoController::AnswerTable&
MRSignUpAdditionalInfoController::professionTable() {
    static const AnswerTable table = {
        {"ADVOCATE", "PROFESSION_ADVOCATE"},
        {"TRAVEL_AGENT", "PROFESSION_TRAVEL_AGENT"},
        {"TELEMARKETING_AGENT", "PROFESSION_TELEMARKETING_AGENT"},
        {"DENTIST", "PROFESSION_DENTIST"},
        {"DESIGNER", "PROFESSION_DESIGNER"},
        {"ENGINEER", "PROFESSION_ENGINEER"},
        {"ENTREPRENEUR", "PROFESSION_ENTREPRENEUR"},
        {"STUDENT", "PROFESSION_STUDENT"},
        {"PHARMACIST", "PROFESSION_PHARMACIST"},
        {"SPEECH_THERAPIST", "PROFESSION_SPEECH_THERAPIST"},
        {"MANAGER", "PROFESSION_MANAGER"},
        {"DOCTOR", "PROFESSION_DOCTOR"},
        {"MECHANIC", "PROFESSION_MECHANIC"},
        {"MUSICIAN", "PROFESSION_MUSICIAN"},
        {"NUTRICIANIST", "PROFESSION_NUTRICIANIST"},
        {"PROFESSOR", "PROFESSION_PROFESSOR"},
        {"PROGRAMMER", "PROFESSION_PROGRAMMER"},
        {"POLICE", "PROFESSION_POLICE"},
        {"PSYCHOLOGIST", "PROFESSION_PSYCHOLOGIST"},
        {"SALESMAN", "PROFESSION_SALESMAN"},
        {"AUDIO_TECHNICIAN", "PROFESSION_AUDIO_TECHNICIAN"},
        {"MARKETER", "PROFESSION_MARKETER"},
    };
    return table;
}

const MRSignUpAdditionalInfoController::AnswerTable&
MRSignUpAdditionalInfoController::purposeTable() {
    static const AnswerTable table = {
        {"PERDA_AUDITIVA", "PURPOSE_PERDA_AUDITIVA"},
        {"ZUMBIDO_NO_OVIDO", "PURPOSE_ZUMBIDO_NO_OVIDO"},
        {"HIPERACUSIA", "PURPOSE_HIPERACUSIA"},
        {"PREVENTION", "PURPOSE_PREVENTION"},
    };
    return table;
}

QStringList MRSignUpAdditionalInfoController::ageTitles() {
    QStringList titles;
    // Gives 90 titles, each already two digits, so the collation sort in setUpAgeList keeps
    // numeric order and submitSignUp can read them back with toInt; e.g. age 42 becomes "42" and
    // then 42 again.
    for (int age = 10; age <= 99; ++age)
        titles.append(QStringLiteral("%1").arg(age, 2, 10, QChar('0')));
    return titles;
}

MRSignUpAdditionalInfoController::MRSignUpAdditionalInfoController(MRAccountService& account,
                                                                   QWidget* parent)
    : MRSheet(parent), account_(account) {
    setObjectName("MRSignUpAdditionalInfo");
    auto* outer = new QVBoxLayout(this);
    containerView_ = new QWidget(this);
    containerView_->setObjectName("containerView");
    outer->addWidget(containerView_);
    auto* column = new QVBoxLayout(containerView_);
    heading_ = MRMakeSheetLabel("heading", containerView_);
    subHeading_ = MRMakeSheetLabel("subHeading", containerView_);
    column->addWidget(heading_);
    column->addWidget(subHeading_);

    auto* grid = new QGridLayout();
    ageList_ = makeList("ageList", containerView_);
    genderList_ = makeList("genderList", containerView_);
    professionList_ = makeList("professionList", containerView_);
    purposeList_ = makeList("purposeList", containerView_);
    grid->addWidget(ageList_, 0, 0);
    grid->addWidget(genderList_, 0, 1);
    grid->addWidget(professionList_, 1, 0);
    grid->addWidget(purposeList_, 1, 1);
    column->addLayout(grid);
    hearingAidUse_ = new QCheckBox(containerView_);
    hearingAidUse_->setObjectName("hearingAidUse");
    column->addWidget(hearingAidUse_);
    privacyStmt_ = MRMakeSheetLabel("privacyStmt", containerView_);
    column->addWidget(privacyStmt_);
    status_ = MRMakeSheetStatusLabel("status", containerView_);
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout();
    cancelButton_ = new QPushButton(containerView_);
    cancelButton_->setObjectName("cancelButton");
    registerButton_ = new QPushButton(containerView_);
    registerButton_->setObjectName("registerButton");
    // Makes Return activate Register.
    registerButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(registerButton_);
    column->addLayout(buttons);

    connect(registerButton_, &QPushButton::clicked, this,
            &MRSignUpAdditionalInfoController::registerButtonClicked);
    connect(cancelButton_, &QPushButton::clicked, this,
            &MRSignUpAdditionalInfoController::registerButtonCancelled);
    connect(hearingAidUse_, &QCheckBox::clicked, this,
            &MRSignUpAdditionalInfoController::usingHearingAidButton);
    // Pairs each menu with the label field it mirrors through a pointer-to-member, so one lambda
    // shape serves all four menus.
    struct Binding {
        QComboBox* list;
        QString MRSignUpAdditionalInfoController::*label;
    };
    for (const Binding& binding :
         {Binding{ageList_, &MRSignUpAdditionalInfoController::ageLabel},
          Binding{genderList_, &MRSignUpAdditionalInfoController::genderLabel},
          Binding{professionList_, &MRSignUpAdditionalInfoController::professionLabel},
          Binding{purposeList_, &MRSignUpAdditionalInfoController::purposeLabel}}) {
        QComboBox* list = binding.list;
        QString MRSignUpAdditionalInfoController::*label = binding.label;
        // The lambda keeps the label equal to the shown text whenever the index changes, including
        // changes made by code such as the first item added in setUpList.
        connect(list, &QComboBox::currentIndexChanged, this, [this, list, label](int index) {
            this->*label = list->itemText(index);
            // The prompt to answer this question is done with once it is answered.
            if (list == promptedList_ && index > 0) {
                // Index 0 is the title item, so moving back to the title keeps the prompt; only a
                // real answer in the prompted menu clears it.
                promptedList_ = nullptr;
                status_->clear();
            }
        });
    }
    resize(460, 360);
}

void MRSignUpAdditionalInfoController::viewDidLoad() {
    setSheetStyle(
        "MRSignUpAdditionalInfoController { background-color: rgba(255, 255, 255, 51); }"
        "#containerView { background-color: rgb(42, 42, 42); }"
        "#heading { font-size: 16pt; font-weight: bold; }");
    // A plain QWidget paints its stylesheet background-color only with this attribute; without it
    // the dark containerView style would not show.
    containerView_->setAttribute(Qt::WA_StyledBackground, true);
    status_->setText(QString());
    // setUpList appends without clearing, so each call adds another full set of items to the menu.
    setUpList(genderList_, "GENDER_TITLE", genderTable(), genderLabel);
    setUpList(professionList_, "PROFESSION_TITLE", professionTable(), professionLabel);
    setUpList(purposeList_, "PURPOSE_TITLE", purposeTable(), purposeLabel);
    setUpAgeList();
}

void MRSignUpAdditionalInfoController::viewWillAppear() {
    registerButton_->setText(MRLocalizedString("REGISTER_BTN_TAG"));
    cancelButton_->setText(MRLocalizedString("CANCEL_TITLE"));
    heading_->setText(MRLocalizedString("ADDITIONAL_INFO_HEADING"));
    subHeading_->setText(MRLocalizedString("ADDITIONAL_INFO_SUBHEADING"));
    privacyStmt_->setText(MRLocalizedString("PRIVACY_STATEMENT"));
    hearingAidUse_->setText(MRLocalizedString("USE_HEARING_AID"));
}

// Builds the menu layout: index 0 is the localized title item standing for "unanswered", then the
// table titles sorted by root collation, then "Other" last. For example, gender gives four items:
// title, the two sorted gender titles, Other.
void MRSignUpAdditionalInfoController::setUpList(QComboBox* list, const char* titleKey,
                                                 const AnswerTable& table, QString& label) {
    QStringList titles;
    for (const auto& entry : table) titles.append(MRLocalizedString(entry.second));
    list->addItem(MRLocalizedString(titleKey));
    list->addItems(platform::sortedByRootCollation(titles));
    list->addItem(MRLocalizedString("OTHER_TITLE"));
    list->setCurrentIndex(0);
    // setCurrentIndex(0) changes nothing when index 0 is already current, so the label is written
    // directly to hold the title text that validateSelections treats as unanswered.
    label = list->itemText(0);
}

void MRSignUpAdditionalInfoController::setUpAgeList() {
    ageList_->addItem(MRLocalizedString("AGE_TITLE"));
    // The title stays first; only the 90 age titles are sorted.
    ageList_->addItems(platform::sortedByRootCollation(ageTitles()));
    ageList_->setCurrentIndex(0);
    ageLabel = ageList_->itemText(0);
}

std::optional<QString> MRSignUpAdditionalInfoController::codeForTitle(const QString& label,
                                                                      const AnswerTable& table) {
    // "Other" is checked first, so it maps to "OTHER" for any table. Matching compares freshly
    // localized titles, so e.g. a genderLabel equal to the GENDER_FEMALE text returns "F", while a
    // label still equal to the title item matches nothing and gives nullopt.
    if (label == MRLocalizedString("OTHER_TITLE")) return QString::fromLatin1(kOtherCode);
    for (const auto& entry : table) {
        if (MRLocalizedString(entry.second) == label) return entry.first;
    }
    return std::nullopt;
}

bool MRSignUpAdditionalInfoController::validateSelections() {
    struct Question {
        const QString& label;
        QComboBox* list;
        const char* titleKey;
        const char* message;
    };
    // The array order sets which unanswered question is reported: age, then gender, profession,
    // purpose. Only the first one is shown, and a question counts as unanswered only while its
    // label equals its localized title.
    const Question questions[] = {
        {ageLabel, ageList_, "AGE_TITLE", "AGE_NOT_SELECTED"},
        {genderLabel, genderList_, "GENDER_TITLE", "GENDER_NOT_SELECTED"},
        {professionLabel, professionList_, "PROFESSION_TITLE", "PROFESSION_NOT_SELECTED"},
        {purposeLabel, purposeList_, "PURPOSE_TITLE", "PURPOSE_NOT_SELECTED"},
    };
    for (const Question& question : questions) {
        if (question.label == MRLocalizedString(question.titleKey)) {
            status_->setText(MRLocalizedString(question.message));
            // Records which menu the message is about, so that menu's change handler clears the
            // message once a real answer is picked.
            promptedList_ = question.list;
            return false;
        }
    }
    return true;
}

bool MRSignUpAdditionalInfoController::validateIdentity() {
    // Each field length comes from MRFieldLength and is compared with a core field-rule limit;
    // that limit fills the %1 of the message.
    const MRUserInfo& user = account_.userInfo();
    struct Check {
        bool failed;
        const char* message;
        int limit;
    };
    const Check checks[] = {
        {MRFieldLength(user.firstName) > kMRMaxNameLength, "FIRST_NAME_TOO_LONG", kMRMaxNameLength},
        {MRFieldLength(user.lastName) > kMRMaxNameLength, "LAST_NAME_TOO_LONG", kMRMaxNameLength},
        {MRFieldLength(user.email) > kMRMaxEmailLength, "EMAIL_TOO_LONG", kMRMaxEmailLength},
    };
    for (const Check& check : checks) {
        if (check.failed) {
            // An identity message belongs to no menu, so no later menu change may clear it.
            promptedList_ = nullptr;
            status_->setText(MRLocalizedString(check.message).arg(check.limit));
            return false;
        }
    }
    return true;
}

void MRSignUpAdditionalInfoController::registerButtonClicked() {
    submitSignUp();
}

void MRSignUpAdditionalInfoController::submitSignUp() {
    // A second Register while a request is outstanding is ignored; the button is also disabled,
    // but this covers direct calls.
    if (pending_) return;
    // The short-circuit runs the identity checks only once every question is answered, so at most
    // one message is written.
    if (!validateSelections() || !validateIdentity()) return;
    const std::optional<QString> gender = codeForTitle(genderLabel, genderTable());
    const std::optional<QString> profession = codeForTitle(professionLabel, professionTable());
    const std::optional<QString> purpose = codeForTitle(purposeLabel, purposeTable());
    bool ageRead = false;
    // Once validated, ageLabel is one of "10" to "99"; e.g. "42" gives 42 with ageRead true.
    const int age = ageLabel.toInt(&ageRead, 10);
    // Any answer that maps to no code aborts before anything is sent and shows the generic
    // processing error.
    if (!gender || !profession || !purpose || !ageRead) {
        platform::appLog("orvane: a questionnaire answer is none of its menu's; nothing sent");
        status_->setText(MRLocalizedString("PROCESSING_ERROR_MSG"));
        return;
    }

    const MRUserInfo& user = account_.userInfo();
    MRAccountService::SignUp request;
    request.signInType = user.signInType;
    request.email = user.email;
    // A Google or Facebook account is vouched for by its e-mail, like its pre-registration; a
    // password in the record is only ever one typed for an e-mail account.
    request.password = user.signInType == MRSignInType::Mireth ? user.password : user.email;
    request.firstName = user.firstName;
    request.lastName = user.lastName;
    request.age = age;
    request.gender = *gender;
    request.profession = *profession;
    request.purpose = *purpose;
    request.usingHearingAid = isUsingHearingAid;

    // Register stays disabled until handleSignUpStatus or Cancel re-enables it.
    pending_ = true;
    registerButton_->setEnabled(false);
    // The QPointer becomes null if the sheet is destroyed before the reply, so the completion
    // returns without touching it.
    QPointer<MRSignUpAdditionalInfoController> self(this);
    // Captures the generation at send time. Cancel increments generation_, so a request sent at
    // generation 3 whose reply comes after one Cancel sees 4 and is logged and dropped.
    const unsigned generation = generation_;
    account_.signUp(request, [self, generation](int code) {
        if (self == nullptr) return;
        if (generation != self->generation_) {
            platform::appLog("orvane: a sign-up reply ({}) came after Cancel; dropped", code);
            return;
        }
        self->handleSignUpStatus(code);
    });
}

void MRSignUpAdditionalInfoController::handleSignUpStatus(int code) {
    // Any reply re-enables Register. Only 200 is success; any other code shows the generic error
    // and keeps the answers for another try.
    pending_ = false;
    registerButton_->setEnabled(true);
    if (code == 200) {
        // The keychain holds the credential now; the record need not.
        account_.userInfo().password.clear();
        // The sheet does not close itself; the delegate decides what follows.
        if (delegate != nullptr) delegate->signUpAdditionalInfoDialogSucceeded(this);
        return;
    }
    status_->setText(MRLocalizedString("PROCESSING_ERROR_MSG"));
}

void MRSignUpAdditionalInfoController::registerButtonCancelled() {
    // Only an outstanding request is cancelled. The generation bump drops its reply even if one
    // still arrives after cancelRegistrationRequests.
    if (pending_) {
        account_.cancelRegistrationRequests();
        ++generation_;
        pending_ = false;
        registerButton_->setEnabled(true);
    }
    // The delegate is told of the cancel whether or not a request was outstanding.
    if (delegate != nullptr) delegate->signUpAdditionalInfoDialogCancelled(this);
}

void MRSignUpAdditionalInfoController::usingHearingAidButton() {
    // Flips the stored answer on each click; it starts false, matching the unchecked box, and is
    // the value submitSignUp sends.
    isUsingHearingAid = !isUsingHearingAid;
}
