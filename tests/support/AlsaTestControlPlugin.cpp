// An ALSA control plugin standing in for a sound card's mixer on a machine without one: one
// stereo "Master Playback Volume" control whose raw range and dB range (or none) the plugin's
// configuration gives, as a card's driver gives them, so that alsa-lib's mixer converts between
// steps and dB exactly as it does for a card. Its values live in a file (the configuration's
// `state`: the channels' raw values, one line), read at each open and written at each change:
// every open of the mixer is a fresh plugin instance, and a test reads and sets the values there.
//
//   ctl_type.orvane_test { lib "/path/to/this.so" }
//   ctl.name { type orvane_test state "/path/to/state" rmin 0 rmax 64 dbmin -4800 dbmax 0 }
//
// dbmin and dbmax are in hundredths of a dB; equal (or left out), the control gives no dB range.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kElementName = "Master Playback Volume";
constexpr unsigned int kChannels = 2;

struct TestControl {
    snd_ctl_ext_t ext{};
    std::string state;
    long rawMin = 0;
    long rawMax = 100;
    long dbMin = 0;
    long dbMax = 0;
    std::array<unsigned int, 4> tlv{};
    std::array<long, kChannels> values{};

    bool hasDb() const { return dbMax > dbMin; }
    void load() {
        std::ifstream in(state);
        for (long& value : values) {
            if (!(in >> value)) value = rawMax;
        }
    }
    void save() const {
        std::ofstream out(state, std::ios::trunc);
        out << values[0] << ' ' << values[1] << '\n';
    }
};

TestControl& of(snd_ctl_ext_t* ext) {
    return *static_cast<TestControl*>(ext->private_data);
}

void closeControl(snd_ctl_ext_t* ext) {
    delete &of(ext);
}

int elementCount(snd_ctl_ext_t*) {
    return 1;
}

int elementList(snd_ctl_ext_t*, unsigned int offset, snd_ctl_elem_id_t* id) {
    if (offset != 0) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, kElementName);
    return 0;
}

snd_ctl_ext_key_t findElement(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
    if (std::strcmp(snd_ctl_elem_id_get_name(id), kElementName) != 0) {
        return SND_CTL_EXT_KEY_NOT_FOUND;
    }
    return 0;
}

int attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t, int* type, unsigned int* access,
              unsigned int* count) {
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *access = SND_CTL_EXT_ACCESS_READWRITE;
    if (of(ext).hasDb()) *access |= SND_CTL_EXT_ACCESS_TLV_READ;
    *count = kChannels;
    return 0;
}

int integerInfo(snd_ctl_ext_t* ext, snd_ctl_ext_key_t, long* minimum, long* maximum, long* step) {
    *minimum = of(ext).rawMin;
    *maximum = of(ext).rawMax;
    *step = 0;
    return 0;
}

int readInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t, long* value) {
    for (unsigned int c = 0; c < kChannels; ++c) value[c] = of(ext).values[c];
    return 0;
}

int writeInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t, long* value) {
    TestControl& control = of(ext);
    bool changed = false;
    for (unsigned int c = 0; c < kChannels; ++c) {
        if (value[c] < control.rawMin || value[c] > control.rawMax) return -EINVAL;
        changed = changed || control.values[c] != value[c];
        control.values[c] = value[c];
    }
    control.save();
    return changed ? 1 : 0;
}

int readEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) {
    return -EAGAIN;
}

const snd_ctl_ext_callback_t kCallbacks = [] {
    snd_ctl_ext_callback_t callbacks{};
    callbacks.close = closeControl;
    callbacks.elem_count = elementCount;
    callbacks.elem_list = elementList;
    callbacks.find_elem = findElement;
    callbacks.get_attribute = attribute;
    callbacks.get_integer_info = integerInfo;
    callbacks.read_integer = readInteger;
    callbacks.write_integer = writeInteger;
    callbacks.read_event = readEvent;
    return callbacks;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) SND_CTL_PLUGIN_DEFINE_FUNC(orvane_test) {
    (void)root;
    auto* control = new TestControl;
    snd_config_iterator_t i = nullptr;
    snd_config_iterator_t next = nullptr;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        if (key == "state") {
            const char* path = nullptr;
            if (snd_config_get_string(entry, &path) == 0) control->state = path;
            continue;
        }
        long number = 0;
        if (snd_config_get_integer(entry, &number) < 0) {
            SNDERR("%s is not an integer", id);
            delete control;
            return -EINVAL;
        }
        if (key == "rmin") control->rawMin = number;
        if (key == "rmax") control->rawMax = number;
        if (key == "dbmin") control->dbMin = number;
        if (key == "dbmax") control->dbMax = number;
    }
    if (control->state.empty() || control->rawMax <= control->rawMin) {
        SNDERR("a state file and a raw range are needed");
        delete control;
        return -EINVAL;
    }
    control->load();
    control->tlv = {SND_CTL_TLVT_DB_MINMAX, 2 * sizeof(unsigned int),
                    static_cast<unsigned int>(control->dbMin),
                    static_cast<unsigned int>(control->dbMax)};

    snd_ctl_ext_t& ext = control->ext;
    ext.version = SND_CTL_EXT_VERSION;
    ext.card_idx = 0;
    std::strncpy(ext.id, "OrvaneTest", sizeof ext.id - 1);
    std::strncpy(ext.driver, "orvane_test", sizeof ext.driver - 1);
    std::strncpy(ext.name, "Orvane test control", sizeof ext.name - 1);
    std::strncpy(ext.longname, "Orvane test control", sizeof ext.longname - 1);
    std::strncpy(ext.mixername, "Orvane test mixer", sizeof ext.mixername - 1);
    ext.poll_fd = -1;
    ext.callback = &kCallbacks;
    ext.private_data = control;
    if (control->hasDb()) ext.tlv.p = control->tlv.data();
    const int status = snd_ctl_ext_create(&ext, name, mode);
    if (status < 0) {
        delete control;
        return status;
    }
    *handlep = ext.handle;
    return 0;
}

extern "C" {
__attribute__((visibility("default"))) SND_CTL_PLUGIN_SYMBOL(orvane_test)
}
