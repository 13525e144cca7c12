/*
 * Helpers shared by the dialogs: captions with an optional suffix, the choice and placement of
 * status icons, and a replaceable certificate exporter guarded by a mutex that defaults to
 * exportCertificatePem.
 */
#include "signer/dialogs/dialog_support.h"

#include <mutex>

#include "signer/engine/downloads.h"
#include "signer/engine/records.h"

namespace veldoran {

std::string dialogCaption(int stringId, int32_t flags) {
    std::string caption = loadString(stringId);
    if (hasOption(flags, OT_CAPTION_SUFFIX)) caption += loadString(166);
    return caption;
}

void setStatusIcon(morvik::ui::Dialog& dialog, int iconControl, int state) {
    // State 0 shows the tick, 1 the cross, and any other value (2, -1, …) the question mark.
    dialog.setIcon(iconControl, state == 0 ? kIconTick : state == 1 ? kIconCross : kIconQuestion);
}

void placeStatusIcon(morvik::ui::Dialog& dialog, int iconControl, int textControl, int size) {
    int top = dialog.controlRect(textControl).top - 10;
    dialog.moveControl(iconControl, {30, top, 30 + size, top + size});
}

namespace {
std::mutex exportLock;
CertificateExport& exporter() {
    // A function-local static, set up on first use, so no order of static initialisation matters.
    static CertificateExport fn = exportCertificatePem;
    return fn;
}
}  // namespace

CertificateExport setCertificateExport(CertificateExport fn) {
    std::lock_guard<std::mutex> lock(exportLock);
    // The old exporter is moved out before the new one goes in, so the caller gets it back intact.
    CertificateExport previous = std::move(exporter());
    exporter() = std::move(fn);
    return previous;
}

void exportCertificateForViewing(const std::string& base64, const std::string& namePart) {
    CertificateExport fn;
    {
        std::lock_guard<std::mutex> lock(exportLock);
        // The exporter is copied under the lock and called outside it. An exporter that itself
        // calls setCertificateExport cannot deadlock, and a swap during the call does not touch
        // the running copy.
        fn = exporter();
    }
    if (fn) fn(base64, namePart);
}

}  // namespace veldoran
