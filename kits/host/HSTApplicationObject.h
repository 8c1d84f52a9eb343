#pragma once
// The application object an application hands to the kits: what a kit may call on the
// application it runs in. The crash kit's hooks (CrashKitHostApplication) are one; the kits keep
// the one handed over, and a program without one (no user interface, an extension, a test) has
// none.
//
// Ownership: the application keeps the object alive for the rest of the process once it has
// handed it over. Thread: any.

class HSTApplicationObject {
public:
    virtual ~HSTApplicationObject() = default;

    // The object handed over; null when there is none.
    static HSTApplicationObject* shared();
    static void setShared(HSTApplicationObject* application);
};
