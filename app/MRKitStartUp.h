#pragma once
// The application's side of the kits' start-up: the crash kit gets the application's hooks (its
// main queue drained from Qt's event loop, prompts, URL opening, the active and inactive states),
// then the kit host starts with the crash kit. A
// configuration error of the kits is logged and the application goes on without them.
//
// Thread: main thread, after the QApplication exists; call once.

void MRStartKits();

// Only the hooks (what MRStartKits hands the crash kit before starting the kit host).
void MRInstallKitMainQueueHook();

class MRWebDialogView;

// Hands the web view to the crash kit, which records the script errors of its pages: the kit's
// page script runs at document-ready in the main frame, and what the page posts to the kit's
// handler reaches it as JSON text. The view must outlive nothing of the kit's: the kit keeps
// only a handler that the view owns.
void MRMonitorWebViewErrors(MRWebDialogView& view);
