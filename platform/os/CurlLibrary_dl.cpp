/*
 * Loads libcurl at first use. curlLibrary() runs load() once through a function-local static, so
 * concurrent first callers wait and a failure stays null for the rest of the process. load() sets
 * up the OpenSSL table, opens libcurl.so.4, fills the static CurlLibrary through dlsym and then
 * runs curl_global_init.
 */
#include <dlfcn.h>

#include <cstdio>

#include "platform/os/CurlLibrary.h"
#include "platform/os/OpenSslLibrary.h"

namespace platform {

namespace {

// Logs the missing symbol and reports it. The && chain below then stops, so at most one such line
// is printed.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) std::fprintf(stderr, "libcurl lacks %s; no web transfers\n", name);
    return function != nullptr;
}

const CurlLibrary* load() {
    // The OpenSSL flavour the build compiled against: the transport hands OpenSSL contexts to
    // its callbacks.
    // OpenSSL first, through its own table: libcurl's set-up initialises it, and it must have
    // been told to stay at exit before that.
    openSsl();
    // RTLD_NOW binds every symbol at open, and RTLD_LOCAL keeps libcurl's symbols out of the
    // global lookup scope.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "libcurl cannot be opened (%s); no web transfers\n", dlerror());
        return nullptr;
    }
    // Static so the returned pointer stays valid. After a failure it may be partly filled, but
    // load() returns null instead of it.
    static CurlLibrary curl{};
    // curl_global_init is needed only here, so it is kept out of the table.
    decltype(&::curl_global_init) globalInit = nullptr;
    const bool complete = resolve(library, "curl_global_init", globalInit) &&
                          resolve(library, "curl_easy_init", curl.easy_init) &&
                          resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                          resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                          resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                          resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                          resolve(library, "curl_multi_init", curl.multi_init) &&
                          resolve(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                          resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                          resolve(library, "curl_multi_perform", curl.multi_perform) &&
                          resolve(library, "curl_multi_poll", curl.multi_poll) &&
                          resolve(library, "curl_multi_wakeup", curl.multi_wakeup) &&
                          resolve(library, "curl_multi_info_read", curl.multi_info_read) &&
                          resolve(library, "curl_slist_append", curl.slist_append) &&
                          resolve(library, "curl_slist_free_all", curl.slist_free_all) &&
                          resolve(library, "curl_url", curl.url) &&
                          resolve(library, "curl_url_cleanup", curl.url_cleanup) &&
                          resolve(library, "curl_url_set", curl.url_set) &&
                          resolve(library, "curl_url_get", curl.url_get) &&
                          resolve(library, "curl_free", curl.free);
    if (!complete) return nullptr;
    // libcurl's global set-up is not thread-safe, so it runs here, once, before any transfer
    // exists.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "libcurl's global set-up failed; no web transfers\n");
        return nullptr;
    }
    return &curl;
}

}  // namespace

const CurlLibrary* curlLibrary() {
    // Initialised once under the language's thread-safe static rules; the handle from dlopen is
    // never closed.
    static const CurlLibrary* const library = load();
    return library;
}

}  // namespace platform
