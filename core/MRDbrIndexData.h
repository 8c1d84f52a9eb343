#pragma once
// The nine dBr levels of one ear, one per band (bands 1 to 9); all 0 when created.
// A plain value. Thread: main thread, like every record of the session layer.

#include <QtGlobal>

struct MRDbrIndexData {
    qint64 index1 = 0;
    qint64 index2 = 0;
    qint64 index3 = 0;
    qint64 index4 = 0;
    qint64 index5 = 0;
    qint64 index6 = 0;
    qint64 index7 = 0;
    qint64 index8 = 0;
    qint64 index9 = 0;

    // The level of band 1..9; 0 for any other band.
    qint64 level(int band) const {
        switch (band) {
            case 1:
                return index1;
            case 2:
                return index2;
            case 3:
                return index3;
            case 4:
                return index4;
            case 5:
                return index5;
            case 6:
                return index6;
            case 7:
                return index7;
            case 8:
                return index8;
            case 9:
                return index9;
            default:
                return 0;
        }
    }
    // Sets the level of band 1..9; any other band is ignored.
    void setLevel(int band, qint64 value) {
        switch (band) {
            case 1:
                index1 = value;
                break;
            case 2:
                index2 = value;
                break;
            case 3:
                index3 = value;
                break;
            case 4:
                index4 = value;
                break;
            case 5:
                index5 = value;
                break;
            case 6:
                index6 = value;
                break;
            case 7:
                index7 = value;
                break;
            case 8:
                index8 = value;
                break;
            case 9:
                index9 = value;
                break;
            default:
                break;
        }
    }

    friend bool operator==(const MRDbrIndexData&, const MRDbrIndexData&) = default;
};
