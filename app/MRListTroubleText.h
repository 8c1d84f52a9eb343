#pragma once
// What a person is told about the sign-out list's file when it could not be written or read
// (platform/app/secrets/ListTrouble.h): the cause in a few words, and the step that helps for
// that cause. The sign-out's notices and the sign-in's "not kept" notice say both.
//
// Thread: main thread only (the string table's).

#include <QString>
#include <string>

// Why the list's folder could not take a change, or (reading) the list cannot be read, in words
// a person knows ("the disk is full"), from the list's error (the system's words among them).
QString MRListTroubleReason(const std::string& error, bool reading = false);

// What lets Orvane write in folder again, as a clause that follows "To ..." or a colon ("make
// room on the disk that holds <folder> ..."), for the cause error names.
QString MRListWriteStep(const std::string& error, const QString& folder);

// How to repair a list in folder that cannot be read, as whole sentences.
QString MRListRepairSteps(const std::string& error, const QString& folder);
