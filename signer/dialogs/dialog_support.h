// What the library's dialogs share: the template font, captions, the status
// icons and the hand-over of a certificate to the system's viewer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/dialog.h"

namespace veldoran {

inline constexpr const char* kDialogFont = "MS Sans Serif";
inline constexpr int kDialogFontSize = 8;

// Icon resources, 32x32.
enum StatusIconId { kIconTick = 5021, kIconCross = 5019, kIconQuestion = 5023 };

// String `stringId`, followed directly by string 166 when `flags` has OT_CAPTION_SUFFIX.
std::string dialogCaption(int stringId, int32_t flags);

// Icon state 0 shows the tick, 1 the cross, anything else the question mark.
void setStatusIcon(morvik::ui::Dialog& dialog, int iconControl, int state);

// Puts an icon at x 30 and 10 pixels above the top of its text, size by size.
void placeStatusIcon(morvik::ui::Dialog& dialog, int iconControl, int textControl, int size);

// Writes a certificate (base64 of its DER) as the file "tmp" + namePart +
// ".cer" and opens it in the viewer. Tests replace the exporter; the
// previous one is returned.
using CertificateExport = std::function<void(const std::string& base64, const std::string& namePart)>;
CertificateExport setCertificateExport(CertificateExport exporter);
void exportCertificateForViewing(const std::string& base64, const std::string& namePart);

}  // namespace veldoran
