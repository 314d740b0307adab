// Feeds arbitrary bytes to the vCard reader and the card writer. A card
// written back with the values just read from it must not change a byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "contactio/ContactFolder.h"
#include "contactio/VCard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ombrix::vcard::ReadResult read = ombrix::vcard::ReadCards(bytes);
    for (const auto& card : read.cards) {
        if (card.begin > card.endLine || card.endLine > card.end || card.end > bytes.size())
            __builtin_trap();
        const ombrix::ContactItem item = ombrix::ContactItemFromCard(card);
        const std::string same = ombrix::UpdateCard(bytes, card, item);
        if (same != bytes.substr(card.begin, card.end - card.begin)) __builtin_trap();
        // A changed item gives a card that reads back with the change.
        ombrix::ContactItem changed = item;
        changed.MobileTelephoneNumber = u"+1 555 0100";
        changed.FileAs = u"Changed; name, with\nbreaks";
        const std::string written = ombrix::UpdateCard(bytes, card, changed);
        auto back = ombrix::ContactItemFromVCard(written);
        if (!back || back->FileAs != changed.FileAs) __builtin_trap();
    }
    return 0;
}
