#pragma once
// The names of the record files in a report directory, shared by the crash-time writers and the
// reader that looks at the directory on the next launch.
//
// Safe in a signal handler: constants only.

inline constexpr const char* CRKMetadataFileName = "metadata.crkrecord";
inline constexpr const char* CRKBinaryImagesFileName = "binary_images.crkrecord";
inline constexpr const char* CRKSignalFileName = "signal.crkrecord";
inline constexpr const char* CRKMachExceptionFileName = "mach_exception.crkrecord";
inline constexpr const char* CRKExceptionFileName = "exception.crkrecord";
inline constexpr const char* CRKCustomExceptionAFileName = "custom_exception_a.crkrecord";
inline constexpr const char* CRKCustomExceptionBFileName = "custom_exception_b.crkrecord";
inline constexpr const char* CRKErrorsAFileName = "errors_a.crkrecord";
inline constexpr const char* CRKErrorsBFileName = "errors_b.crkrecord";
inline constexpr const char* CRKLogAFileName = "log_a.crkrecord";
inline constexpr const char* CRKLogBFileName = "log_b.crkrecord";
inline constexpr const char* CRKInternalIncrementalKVFileName = "internal_incremental_kv.crkrecord";
inline constexpr const char* CRKInternalCompactedKVFileName = "internal_compacted_kv.crkrecord";
inline constexpr const char* CRKUserIncrementalKVFileName = "user_incremental_kv.crkrecord";
inline constexpr const char* CRKUserCompactedKVFileName = "user_compacted_kv.crkrecord";
inline constexpr const char* CRKSDKLogFileName = "sdk.log";
