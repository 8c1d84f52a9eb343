#pragma once
// The questionnaire that ends a registration: age, gender, profession and purpose of use in
// pop-up menus (each headed by its unanswered title item; the table answers sorted the same
// way in every locale, then "Other"), and whether the user wears a hearing aid. Register
// checks the answers in order and sends the Register request with the identity the
// registration route put into the user record; the server gets the answers' codes and the
// age as an integer.
//
// A Google or Facebook account sends its e-mail as the credential, never a password left in
// the record by an earlier typed attempt; the record's password is cleared once the account
// exists. While the request is outstanding Register is disabled; a reply that arrives after
// Cancel is dropped.
//
// Thread: main thread only. The account service and the delegate are not owned.

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "app/MRSheet.h"

class MRAccountService;
class MRSignUpAdditionalInfoController;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

class MRSignUpAdditionalInfoControllerDelegate {
public:
    virtual void signUpAdditionalInfoDialogCancelled(MRSignUpAdditionalInfoController* sender) = 0;
    virtual void signUpAdditionalInfoDialogSucceeded(MRSignUpAdditionalInfoController* sender) = 0;

protected:
    ~MRSignUpAdditionalInfoControllerDelegate() = default;
};

class MRSignUpAdditionalInfoController final : public MRSheet {
    Q_OBJECT

public:
    // Server code and the localization key of its title.
    using AnswerTable = std::vector<std::pair<QString, const char*>>;
    static const AnswerTable& genderTable();
    static const AnswerTable& professionTable();
    static const AnswerTable& purposeTable();
    // "10" to "99".
    static QStringList ageTitles();

    explicit MRSignUpAdditionalInfoController(MRAccountService& account, QWidget* parent = nullptr);

    // Actions of the sheet's controls.
    void registerButtonClicked();
    void registerButtonCancelled();
    void usingHearingAidButton();

    // The checks in order; the first unanswered question writes its message, which goes as soon
    // as that question is answered. True when all are answered.
    bool validateSelections();

    bool isRequestPending() const { return pending_; }

    MRSignUpAdditionalInfoControllerDelegate* delegate = nullptr;

    QString genderLabel;
    QString purposeLabel;
    QString professionLabel;
    QString ageLabel;
    bool isUsingHearingAid = false;

    QLabel* heading() const { return heading_; }
    QLabel* subHeading() const { return subHeading_; }
    QLabel* status() const { return status_; }
    QLabel* privacyStmt() const { return privacyStmt_; }
    QComboBox* genderList() const { return genderList_; }
    QComboBox* professionList() const { return professionList_; }
    QComboBox* purposeList() const { return purposeList_; }
    QComboBox* ageList() const { return ageList_; }
    QCheckBox* hearingAidUse() const { return hearingAidUse_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* registerButton() const { return registerButton_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    void setUpList(QComboBox* list, const char* titleKey, const AnswerTable& table, QString& label);
    void setUpAgeList();
    // The code of the chosen answer; nothing when the label is no answer of the table.
    static std::optional<QString> codeForTitle(const QString& label, const AnswerTable& table);
    void submitSignUp();
    void handleSignUpStatus(int code);
    // The identity from the registration route (typed, or a provider's profile) within the
    // lengths the service stores; otherwise its message is shown and false returned.
    bool validateIdentity();

    MRAccountService& account_;
    QWidget* containerView_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* subHeading_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* privacyStmt_ = nullptr;
    QComboBox* genderList_ = nullptr;
    QComboBox* professionList_ = nullptr;
    QComboBox* purposeList_ = nullptr;
    QComboBox* ageList_ = nullptr;
    QCheckBox* hearingAidUse_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* registerButton_ = nullptr;

    // The menu whose question the status line asks to answer, if it does.
    QComboBox* promptedList_ = nullptr;
    bool pending_ = false;
    // Bumped by Cancel: a reply to a request of an earlier generation is dropped.
    unsigned generation_ = 0;
};
