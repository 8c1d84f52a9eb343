/*
 * Names the single status each screen checks. 401 serves both as an invalid token and as an
 * unregistered e-mail, so which one applies depends on the endpoint that was called.
 */
#pragma once
// The HTTP statuses the screens tell apart. Thread: any.

class MRHttpStatusCode {
public:
    static constexpr bool isSuccess(int status) { return status == 200; }
    static constexpr bool isInvalidOldPassword(int status) { return status == 206; }
    static constexpr bool isInvalidToken(int status) { return status == 401; }
    static constexpr bool isUnRegisteredEmail(int status) { return status == 401; }
    static constexpr bool isEmailAlreadyRegistered(int status) { return status == 406; }
};
