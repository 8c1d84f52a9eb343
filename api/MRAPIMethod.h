#pragma once
// The HTTP method of an endpoint. Thread: any.

enum class MRAPIMethod : int { GET = 0, POST = 1 };
