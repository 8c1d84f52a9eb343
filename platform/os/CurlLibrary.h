// libcurl, opened with dlopen the first time a transfer or a URL needs it rather than linked
// into the executable: curl brings two dozen libraries of its own (GnuTLS, Kerberos, LDAP, SSH,
// RTMP) that the dynamic loader would otherwise map and relocate, and a global set-up that
// would otherwise run before main(), on every start, before the window can paint. Only the
// kits' transfers and the web origin rule use curl, and both come after launch.
//
// Any thread: the first caller loads and sets up the library, the others wait for it. The
// table is never unloaded.
#pragma once

#include <curl/curl.h>

namespace platform {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// The loaded and set-up library; null, after one line on standard error, on a machine where
// libcurl cannot be opened, lacks one of these functions or fails its global set-up.
const CurlLibrary* curlLibrary();

}  // namespace platform
