#pragma once
// The alert seam lives in core, where the history views reach it too.
#include "core/MRAlertPresenter.h"
