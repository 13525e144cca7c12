// The status icons, our own drawings, as icon resources of this library.
#include "signer/dialogs/dialog_support.h"
#include "signer/resources/resources.h"

namespace veldoran {
namespace {

// The tick icon, registered under kIconTick. Each quoted row is one line of 32 characters ended by
// a newline, giving 32 rows that match the 32x32 icon size in the header. The rows are joined by
// string concatenation into one array, so the compiler adds a single terminating NUL at the end.
const char kTickIcon[] =
    "................................\n"
    "................................\n"
    "..############################..\n"
    "..############################..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwGGwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwGggGww##..\n"
    "..##wwwwwwwwwwwwwwwwwGgggGww##..\n"
    "..##wwwwwwwwwwwwwwwwGgggGwww##..\n"
    "..##wwwwwwwwwwwwwwwGGggGGwww##..\n"
    "..##wwwwwwwwwwwwwwwGgggGwwww##..\n"
    "..##wwwwwwwwwwwwwwGgggGwwwww##..\n"
    "..##wwwGGwwwwwwwwGgggGwwwwww##..\n"
    "..##wwGggGwwwwwwGgggGwwwwwww##..\n"
    "..##wwGgggGwwwwGGggGGwwwwwww##..\n"
    "..##wwwGgggGwwwGgggGwwwwwwww##..\n"
    "..##wwwwGgggGwGgggGwwwwwwwww##..\n"
    "..##wwwwGGgggGgggGwwwwwwwwww##..\n"
    "..##wwwwwGGgggggGwwwwwwwwwww##..\n"
    "..##wwwwwwGGgggGwwwwwwwwwwww##..\n"
    "..##wwwwwwwGgggGwwwwwwwwwwww##..\n"
    "..##wwwwwwwwGGGwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..##wwwwwwwwwwwwwwwwwwwwwwww##..\n"
    "..############################..\n"
    "..############################..\n"
    "................................\n"
    "................................\n";

// The cross icon, registered under kIconCross and shown for icon state 1. It uses the same layout
// as the tick: 32 rows of 32 characters, each ended by a newline, concatenated into one
// NUL-terminated array.
const char kCrossIcon[] =
    "................................\n"
    "............RRRRRRRR............\n"
    ".........RRRRRRRRRRRRRR.........\n"
    "........RRRrrrrrrrrrrRRR........\n"
    "......RRRrrrrrrrrrrrrrrRRR......\n"
    ".....RRRrrrrrrrrrrrrrrrrRRR.....\n"
    "....RRrrrrrrrrrrrrrrrrrrrrRR....\n"
    "....RRrrrrrrrrrrrrrrrrrrrrRR....\n"
    "...RRrrrwwwwrrrrrrrrwwwwrrrRR...\n"
    "..RRrrrrwwwwwrrrrrrwwwwwrrrrRR..\n"
    "..RRrrrrwwwwwwrrrrwwwwwwrrrrRR..\n"
    "..RrrrrrwwwwwwwrrwwwwwwwrrrrrR..\n"
    ".RRrrrrrrwwwwwwwwwwwwwwrrrrrrRR.\n"
    ".RRrrrrrrrwwwwwwwwwwwwrrrrrrrRR.\n"
    ".RRrrrrrrrrwwwwwwwwwwrrrrrrrrRR.\n"
    ".RRrrrrrrrrrwwwwwwwwrrrrrrrrrRR.\n"
    ".RRrrrrrrrrrwwwwwwwwrrrrrrrrrRR.\n"
    ".RRrrrrrrrrwwwwwwwwwwrrrrrrrrRR.\n"
    ".RRrrrrrrrwwwwwwwwwwwwrrrrrrrRR.\n"
    ".RRrrrrrrwwwwwwwwwwwwwwrrrrrrRR.\n"
    "..RrrrrrwwwwwwwrrwwwwwwwrrrrrR..\n"
    "..RRrrrrwwwwwwrrrrwwwwwwrrrrRR..\n"
    "..RRrrrrwwwwwrrrrrrwwwwwrrrrRR..\n"
    "...RRrrrwwwwrrrrrrrrwwwwrrrRR...\n"
    "....RRrrrrrrrrrrrrrrrrrrrrRR....\n"
    "....RRrrrrrrrrrrrrrrrrrrrrRR....\n"
    ".....RRRrrrrrrrrrrrrrrrrRRR.....\n"
    "......RRRrrrrrrrrrrrrrrRRR......\n"
    "........RRRrrrrrrrrrrRRR........\n"
    ".........RRRRRRRRRRRRRR.........\n"
    "............RRRRRRRR............\n"
    "................................\n";

// The question-mark icon, registered under kIconQuestion. setStatusIcon shows it for any state
// other than 0 or 1, so it is also what a StatusLine shows by default (icon 2).
const char kQuestionIcon[] =
    "................................\n"
    "............BBBBBBBB............\n"
    ".........BBBBBBBBBBBBBB.........\n"
    "........BBBbbbbbbbbbbBBB........\n"
    "......BBBbbbbbbbbbbbbbbBBB......\n"
    ".....BBBbbbbbbbbbbbbbbbbBBB.....\n"
    "....BBbbbbbbbwwwwwwbbbbbbbBB....\n"
    "....BBbbbbbwwwwwwwwwwbbbbbBB....\n"
    "...BBbbbbbbwwwwwwwwwwbbbbbbBB...\n"
    "..BBbbbbbbwwwwwbbwwwwwbbbbbbBB..\n"
    "..BBbbbbbbwwwwbbbbwwwwbbbbbbBB..\n"
    "..BbbbbbbwwwwbbbbbbwwwwbbbbbbB..\n"
    ".BBbbbbbbbbbbbbbbbbwwwwbbbbbbBB.\n"
    ".BBbbbbbbbbbbbbbbbbwwwwbbbbbbBB.\n"
    ".BBbbbbbbbbbbbbbbbwwwwbbbbbbbBB.\n"
    ".BBbbbbbbbbbbbbwwwwwwwbbbbbbbBB.\n"
    ".BBbbbbbbbbbbbwwwwwwwbbbbbbbbBB.\n"
    ".BBbbbbbbbbbbbwwwwwwwbbbbbbbbBB.\n"
    ".BBbbbbbbbbbbbwwwwwbbbbbbbbbbBB.\n"
    ".BBbbbbbbbbbbbwwwwbbbbbbbbbbbBB.\n"
    "..BbbbbbbbbbbbbwwbbbbbbbbbbbbB..\n"
    "..BBbbbbbbbbbbbbbbbbbbbbbbbbBB..\n"
    "..BBbbbbbbbbbbbbbbbbbbbbbbbbBB..\n"
    "...BBbbbbbbbbbwwwwbbbbbbbbbBB...\n"
    "....BBbbbbbbbbwwwwbbbbbbbbBB....\n"
    "....BBbbbbbbbbwwwwbbbbbbbbBB....\n"
    ".....BBBbbbbbbbbbbbbbbbbBBB.....\n"
    "......BBBbbbbbbbbbbbbbbBBB......\n"
    "........BBBbbbbbbbbbbBBB........\n"
    ".........BBBBBBBBBBBBBB.........\n"
    "............BBBBBBBB............\n"
    "................................\n";

// One resource entry per icon, with type "ICON", the StatusIconId as its id, the text, and its
// length. Subtracting 1 from sizeof leaves out the terminating NUL of the concatenated literal.
// Because the table is constexpr, kStatusIcons can be constant-initialised from it.
constexpr morvik::base::Resource kIcons[] = {
    {"ICON", kIconTick, kTickIcon, sizeof kTickIcon - 1},
    {"ICON", kIconCross, kCrossIcon, sizeof kCrossIcon - 1},
    {"ICON", kIconQuestion, kQuestionIcon, sizeof kQuestionIcon - 1},
};

}  // namespace

// Constant-initialised: there before any code of the library runs.
extern constexpr morvik::base::ResourceTable kStatusIcons{kIcons};
}  // namespace veldoran
