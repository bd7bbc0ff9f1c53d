// What Windows reads of a program file's version resource, through GetFileVersionInfo and
// VerQueryValue, as the file's Properties, Task Manager and the volume mixer do: the numbers, the
// language, every name, and the icon beside it. scripts/test-windows runs it under wine on the built
// and on the installed verumina.exe.
//
//   version_check FILE VERSION    FILE: a Windows path; VERSION: the project's, e.g. 0.9.2
//
// Prints one line per value read; exit code 0 when every one is as it should be.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Starts true and is only ever cleared, by expect; main turns it into the exit code after the last
// check.
bool holds = true;

// The first conversion call only measures, the second fills a buffer of exactly that size. The
// length is passed explicitly, so no terminator is counted or written; empty text gives size 0 and
// an empty string.
std::string utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// Lists UTF-16 units, since wchar_t is 16 bits on Windows: "ヴェ" gives "U+30F4 U+30A7", and a
// character outside the BMP would show as its two surrogates.
std::string codePoints(const std::wstring& text)
{
    std::string points;
    for (wchar_t c : text) {
        char point[16];
        std::snprintf(point, sizeof point, "%sU+%04X", points.empty() ? "" : " ", unsigned(c));
        points += point;
    }
    return points;
}

// Prints the result and carries on, so one mismatch does not hide the checks after it. Once holds
// is false, a later success cannot set it back.
void expect(bool condition, const std::string& line)
{
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", line.c_str());
    holds = holds && condition;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: version_check FILE VERSION\n", stderr);
        return 2;
    }
    const std::string fileName = argv[1];
    // Widens byte by byte, with no code page conversion, so the path has to be ASCII to arrive
    // unchanged.
    const std::wstring file(fileName.begin(), fileName.end());
    const std::string versionText = argv[2];
    const std::wstring version(versionText.begin(), versionText.end());
    // Parts absent from the argument stay 0: "0.9.2" becomes {0, 9, 2, 0}.
    WORD numbers[4] = {};
    {
        const char* at = versionText.c_str();
        for (int i = 0; i < 4 && *at; ++i) {
            char* end = nullptr;
            numbers[i] = WORD(std::strtoul(at, &end, 10));
            at = *end == '.' ? end + 1 : end;
        }
    }

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (!size) {
        std::fprintf(stderr, "%s has no version resource (error %lu)\n", fileName.c_str(), GetLastError());
        return 1;
    }
    // VerQueryValueW hands out pointers into this buffer, so it has to outlive fixed, translation
    // and each value below.
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) {
        std::fprintf(stderr, "GetFileVersionInfo failed on %s (error %lu)\n", fileName.c_str(), GetLastError());
        return 1;
    }

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed) {
        std::fputs("no fixed version information\n", stderr);
        return 1;
    }
    // Packed as the resource stores them, two 16-bit parts to a DWORD: 0.9.2 gives high 0x00000009
    // and low 0x00020000.
    const DWORD high = DWORD(numbers[0]) << 16 | numbers[1], low = DWORD(numbers[2]) << 16 | numbers[3];
    char line[160];
    std::snprintf(line, sizeof line, "file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu, type %lu",
                  fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                  fixed->dwFileVersionLS & 0xFFFF, fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
                  fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF, fixed->dwFileType);
    expect(fixed->dwSignature == VS_FFI_SIGNATURE && fixed->dwFileVersionMS == high && fixed->dwFileVersionLS == low &&
               fixed->dwProductVersionMS == high && fixed->dwProductVersionLS == low && fixed->dwFileType == VFT_APP,
           line);

    // The language and code page of the names: Japanese, UTF-16 (0x0411, 1200).
    WORD* translation = nullptr;
    // For this binary value the length is in bytes; the check ensures one language and code page
    // pair, and only the first pair is used.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < 2 * sizeof(WORD)) {
        std::fputs("no translation\n", stderr);
        return 1;
    }
    std::snprintf(line, sizeof line, "translation %04x, code page %u", translation[0], translation[1]);
    expect(translation[0] == 0x0411 && translation[1] == 1200, line);
    wchar_t block[64];
    // The path is built from the pair the file declares, not the expected one, so the names can
    // still be looked up when the check above fails. 0x0411 and 1200 give
    // \StringFileInfo\041104b0\.
    std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);

    const std::wstring name = L"\u30F4\u30A7\u30EB\u30DF\u30CA"; // ヴェルミナ
    const struct {
        const wchar_t* key;
        std::wstring value;
    } names[] = {
        {L"ProductName", name},
        {L"FileDescription", name},
        {L"ProductVersion", version},
        {L"FileVersion", version},
        {L"OriginalFilename", L"verumina.exe"},
        {L"InternalName", L"verumina"},
        {L"CompanyName", L"verumina developers"},
        {L"LegalCopyright", L"\u00A9 2026 verumina developers"},
    };
    for (const auto& [key, expected] : names) {
        wchar_t* value = nullptr;
        std::wstring read;
        // For strings the length is in characters and can include the terminator, which is dropped
        // so that it does not spoil the comparison; testing length first keeps the index from
        // going below 0. A name that is not found leaves read empty.
        if (VerQueryValueW(info.data(), (std::wstring(block) + key).c_str(), reinterpret_cast<void**>(&value), &length) &&
            value)
            read.assign(value, length && !value[length - 1] ? length - 1 : length);
        const std::wstring keyName = key;
        std::string shown = std::string(keyName.begin(), keyName.end()) + ": " + utf8(read);
        // On a mismatch the code points tell apart characters that look alike or that the console
        // cannot show.
        if (read != expected)
            shown += " (" + codePoints(read) + "; expected " + codePoints(expected) + ")";
        expect(read == expected, shown);
    }

    // Index -1 with null arrays asks only for the number of icons, so no handles are created that
    // would need destroying.
    const UINT icons = ExtractIconExW(file.c_str(), -1, nullptr, nullptr, 0);
    expect(icons >= 1, "icons: " + std::to_string(icons));
    return holds ? 0 : 1;
}
