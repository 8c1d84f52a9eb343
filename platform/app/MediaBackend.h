#pragma once
// Whether Qt Multimedia's media backend can build a video player in this process. On Linux its
// backend is GStreamer's: without the elements the player's pipeline is made of (a machine
// without the GStreamer plugin packages, a plugin path that points nowhere), making the player
// passes null elements to GStreamer and the process dies inside it. So the question is asked
// of GStreamer's registry before any player exists.
//
// Thread: main thread; the answer is found once and kept for the process.

#include <QString>
#include <optional>

namespace platform {

// Why no video player can be made here, or nothing when the backend has what a player needs.
std::optional<QString> mediaBackendProblem();

}  // namespace platform
