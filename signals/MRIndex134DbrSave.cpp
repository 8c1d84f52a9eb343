/*
 * Hands out the single level object, created by a function-local static on first call.
 */
#include "signals/MRIndex134DbrSave.h"

MRIndex134DbrSave& MRIndex134DbrSave::sharedInstance() {
    static MRIndex134DbrSave instance;
    return instance;
}
