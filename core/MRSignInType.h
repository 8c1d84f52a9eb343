#pragma once
// How an account signs in. The raw values travel nowhere but are kept as they are.
// Thread: any.

enum class MRSignInType : int {
    Mireth = 0,    // e-mail and password
    Facebook = 1,  // Facebook sign-in
    Google = 2,    // Google sign-in
};
