// A shared library that starts a thread of its own, as a toolkit's or a plugin's code would: the
// crash driver loads it with dlopen, so that its call to pthread_create is bound only then.
#include <pthread.h>

namespace {

void* runBody(void* body) {
    reinterpret_cast<void (*)()>(body)();
    return nullptr;
}

}  // namespace

// Starts a detached thread that runs body; 0 or the error number.
extern "C" __attribute__((visibility("default"))) int orvaneLibraryStartThread(void (*body)()) {
    pthread_t thread;
    const int result = pthread_create(&thread, nullptr, runBody, reinterpret_cast<void*>(body));
    if (result == 0) pthread_detach(thread);
    return result;
}
