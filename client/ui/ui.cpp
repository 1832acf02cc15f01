/*
 * Builds the single UI page by text substitution on the built-in template. The logo becomes a
 * Base64 data URI, the script and the two style sheets go into their marker comments, and the
 * build settings fill the @@...@@ placeholders.
 */
#include "ui/ui.h"

#include "net/settings.h"
#include "ui/assets.h"

namespace zk {

// Packs each three bytes into a 24-bit value and emits four 6-bit indexes into the table. One or
// two bytes left over give two or one '=' pads. Example: "M" (0x4D) gives indexes 19 and 16, so
// the output is "TQ==".
std::string base64(std::string_view in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

namespace {

// The next search starts after the inserted text, so a replacement that itself contains from is
// never rescanned.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
    if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string uiHTML() {
    std::string page(ui::kTemplate);
    replaceAll(page, "MARK", "data:image/svg+xml;base64," + base64(ui::kLogo));
    // The script goes in before the build settings are filled in, so that
    // its placeholders get them too; the style sheets after, so nothing in
    // them is ever taken for a placeholder.
    replaceFirst(page, "/*JS*/", ui::kScript);
    const net::BuildSettings& b = net::settings();
    replaceAll(page, "@@SUPPORT@@", b.supportHandle);
    replaceAll(page, "@@ACCOUNT_URL@@", b.accountPage);
    replaceAll(page, "@@REGISTER_URL@@", b.registerPage);
    replaceAll(page, "@@IOS_URL@@", b.helpPage);
    replaceAll(page, "@@TG_URL@@", b.supportLink);
    replaceFirst(page, "/*CSS*/", std::string(ui::kBaseCss) + "\n" + std::string(ui::kThemeCss));
    return page;
}

}  // namespace zk
