/*
 * Swaps Mac texts for their Linux counterparts through a fixed table and holds the process-wide
 * choice of wording. A lookup compares the whole text, so the table and its callers share the same
 * constants: a text edited in one place alone would stop matching.
 */
#include "ui/linux_wording.h"

#include "platform/system_info.h"
#include "ui/helper_view_content.h"
#include "ui/status_summary.h"

#include <algorithm>
#include <atomic>

namespace halvorine {
namespace {

// Where the Mac names its own features (FileVault, SIP, System Settings, the Trash, the
// Applications folder), Linux's own things, said as plainly.
constexpr WordingPair linuxPairs[] = {
    {view_text::statement,
     "Halvorine Helper only reads: the firewall, disk encryption and update settings, what this computer listens on, "
     "and the MAC addresses Linux already knows. It changes nothing and sends nothing anywhere. To remove it, turn it "
     "off and delete it."},
    {view_text::openLoginItems, "Open Startup Settings"},
    {view_text::outsideTitle, "Move Halvorine Helper to this computer first"},
    {view_text::outsideDetail, "Copy it to a folder on this computer, such as /opt, then open it from there."},
    {view_text::approvalDetail, "Allow Halvorine Helper to start with your session in your desktop's settings."},
    {view_text::onDetail,
     "Aegiscope reads the firewall, disk encryption and updates, and Meshlook gets MAC addresses. It runs in the "
     "background only while Halvorine asks."},
    {view_text::offDetail,
     "Halvorine can't see the firewall, disk encryption, updates or MAC addresses while this is off."},
    {summary_text::fileVault, "Disk encryption"},
    {summary_text::systemIntegrityProtection, "Secure Boot"},
};

std::atomic<Wording> chosenWording{Wording::mac};

}  // namespace

std::span<const WordingPair> linuxWordingPairs() { return linuxPairs; }

std::optional<std::string_view> linuxCounterpart(std::string_view macText) {
    // Compares characters, not pointers, so a copy of a text is found as well.
    const auto* found = std::find_if(std::begin(linuxPairs), std::end(linuxPairs),
                                     [macText](const WordingPair& pair) { return pair.mac == macText; });
    if (found == std::end(linuxPairs)) return std::nullopt;
    // The view points to a string literal, so it stays valid for the life of the program.
    return found->linuxText;
}

std::string_view worded(std::string_view macText, Wording wording) {
    if (wording == Wording::mac) return macText;
    // For Linux, "FileVault" becomes "Disk encryption", while "Firewall" has no pair and comes
    // back as it was. In that case the result points to the caller's own text and lives no longer
    // than it.
    return linuxCounterpart(macText).value_or(macText);
}

Wording wordingOfMachine(const std::filesystem::path& root) { return isMac(root) ? Wording::mac : Wording::linuxSystem; }

// Relaxed order is enough because the flag guards no other data. It is atomic since the summary's
// thread reads it too.
Wording windowWording() { return chosenWording.load(std::memory_order_relaxed); }

void chooseWindowWording(Wording wording) { chosenWording.store(wording, std::memory_order_relaxed); }

}  // namespace halvorine
