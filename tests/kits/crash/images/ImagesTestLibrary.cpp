// A library the binary-image tests load and unload: one function whose address must be found
// inside the library's image while it is loaded, and nowhere after it is gone.
extern "C" __attribute__((visibility("default"), noinline)) int orvaneImagesTestLibraryAnswer() {
    return 42;
}
