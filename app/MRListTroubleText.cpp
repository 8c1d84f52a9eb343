/*
 * Maps a list error string, classified by platform::listTroubleOf, to localized texts: a short
 * reason, a single write step, and whole repair sentences. Each function switches on the same
 * classification and falls back to a general key for the causes it has no text of its own for.
 */
#include "app/MRListTroubleText.h"

#include "app/MRLocalizedString.h"
#include "platform/app/secrets/ListTrouble.h"

using platform::ListTrouble;

QString MRListTroubleReason(const std::string& error, bool reading) {
    switch (platform::listTroubleOf(error)) {
        case ListTrouble::DiskFull:
            return MRLocalizedString("SIGN_OUT_LIST_DISK_FULL");
        case ListTrouble::Quota:
            return MRLocalizedString("SIGN_OUT_LIST_QUOTA");
        case ListTrouble::ReadOnly:
            return MRLocalizedString("SIGN_OUT_LIST_READ_ONLY");
        case ListTrouble::IoError:
            return MRLocalizedString("SIGN_OUT_LIST_IO_ERROR");
        case ListTrouble::Busy:
            return MRLocalizedString("SIGN_OUT_LIST_BUSY");
        case ListTrouble::Untrusted:
            return MRLocalizedString("SIGN_OUT_LIST_UNTRUSTED");
        case ListTrouble::CutShort:
            return MRLocalizedString("SIGN_OUT_LIST_CUT_SHORT");
        case ListTrouble::Unreadable:
            return MRLocalizedString("SIGN_OUT_LIST_UNREADABLE");
        case ListTrouble::None:
        case ListTrouble::Other:
            break;
    }
    // Without a specific cause, the direction picks the fallback: reading gives the unreadable
    // text, writing gives the not-written text.
    return MRLocalizedString(reading ? "SIGN_OUT_LIST_UNREADABLE" : "SIGN_OUT_LIST_NOT_WRITTEN");
}

QString MRListWriteStep(const std::string& error, const QString& folder) {
    // This key stays for None, CutShort, Unreadable and Other, which the switch does not change.
    const char* step = "LIST_STEP_OTHER";
    switch (platform::listTroubleOf(error)) {
        case ListTrouble::DiskFull:
            step = "LIST_STEP_DISK_FULL";
            break;
        case ListTrouble::Quota:
            step = "LIST_STEP_QUOTA";
            break;
        case ListTrouble::ReadOnly:
            step = "LIST_STEP_READ_ONLY";
            break;
        case ListTrouble::IoError:
            step = "LIST_STEP_IO_ERROR";
            break;
        case ListTrouble::Busy:
            step = "LIST_STEP_BUSY";
            break;
        case ListTrouble::Untrusted:
            step = "LIST_STEP_UNTRUSTED";
            break;
        case ListTrouble::None:
        case ListTrouble::CutShort:
        case ListTrouble::Unreadable:
        case ListTrouble::Other:
            break;
    }
    // Not every step names the folder (a quota is the person's, wherever it is).
    const QString text = MRLocalizedString(step);
    // QString::arg warns when the text has no %1, so the check leaves steps that do not name the
    // folder as they are.
    return text.contains(QLatin1String("%1")) ? text.arg(folder) : text;
}

QString MRListRepairSteps(const std::string& error, const QString& folder) {
    switch (platform::listTroubleOf(error)) {
        case ListTrouble::Untrusted:
            return MRLocalizedString("LIST_REPAIR_UNTRUSTED_MSG").arg(folder);
        case ListTrouble::IoError:
            return MRLocalizedString("LIST_REPAIR_IO_ERROR_MSG").arg(folder);
        default:
            break;
    }
    // Only Untrusted and IoError have their own repair text; every other cause, None included,
    // gets the general one with the folder filled in.
    return MRLocalizedString("LIST_REPAIR_MSG").arg(folder);
}
