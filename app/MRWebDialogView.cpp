#include "app/MRWebDialogView.h"

MRWebDialogView* MRMakeWebDialogView(QWidget*) {
    return nullptr;
}
