#pragma once
// Why the tones are silent on the output the person listens to (an output that stays louder
// than the level heard before, one whose volume cannot be read): the sound output says it once an
// output, the application shows it. Without a teller set, it is only logged where it is found.
//
// Thread: the setters from the main thread; tellOutputSilent from any thread (the
// sound server's client thread). The teller is called on the telling thread, never after
// setOutputSilentTeller has returned from taking it back, so what it reaches may go then.
#include <functional>
#include <string>

namespace platform {

void setOutputSilentTeller(std::function<void(const std::string& why)> teller);
void tellOutputSilent(const std::string& why);

// The same for an output the tones play on that cannot keep the level heard (SDL, taken for want
// of the sound server): told once a run by the tones' output, shown by the application.
void setLevelNotKeptTeller(std::function<void(const std::string& why)> teller);
void tellLevelNotKept(const std::string& why);

}  // namespace platform
