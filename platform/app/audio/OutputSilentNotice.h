#pragma once
// Why the tones are silent on the output the person listens to (an output that stays louder
// than the level heard before, one whose volume cannot be read): the sound output says it once an
// output, the application shows it. Without a teller set, it is only logged where it is found.
//
// Thread: setOutputSilentTeller from the main thread; tellOutputSilent from any thread (the
// sound server's client thread). The teller is called on the telling thread, never after
// setOutputSilentTeller has returned from taking it back, so what it reaches may go then.
#include <functional>
#include <string>

namespace platform {

void setOutputSilentTeller(std::function<void(const std::string& why)> teller);
void tellOutputSilent(const std::string& why);

}  // namespace platform
