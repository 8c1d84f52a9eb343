#pragma once
// The one dBr level used for all 134 single frequencies. One shared instance, created on first
// use and never reset. Thread: main thread only.

class MRIndex134DbrSave {
public:
    static MRIndex134DbrSave& sharedInstance();

    int dBr = 40;
};
