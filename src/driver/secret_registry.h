// The secrets that no diagnostic record and no line of the driver log shows.
//
// A service's refusal may repeat what the request carried: a signature's refusal quotes the
// canonical request with every signed header (the session token among them), a query may fail with
// a message that names the key it was made with, a token service may echo the assertion it
// refused. The driver's own texts never hold a secret, but these come from outside and are passed on
// as records and log lines. So the process keeps one registry of the secret values it knows, and
// each text is scrubbed before it becomes a record (DiagnosticManager::InsertDiagnosticRecord) or
// part of a log line, in two places: Logger::AppendText for each value of the driver's own lines
// (Logger::log) and of the logger's notices on standard error, and Logger::LogTavSdkInfo for each
// line of the SDK log bridge, scrubbed whole. Every occurrence of a registered value is replaced
// with kStars, also in the forms a peer's text gives it. Escaped, in any spelling: each text is
// searched once more through one decoding of each kind of escape it may hold, apart from the others,
// a value found there starred in the text with every escape it spans. JSON's ("\"", "\\", "\/",
// "\b", "\f", "\n", "\r", "\t", "\u" and four hex digits of either case, surrogate pairs joined), as
// the SDK's log of a reply's body shows it (encoders differ: '/' escaped or not, "\u00e9" or
// "\u00E9", "<", ">" and "&" as "\u003c", "\u003e", "\u0026" for HTML's sake). XML's character
// references, decimal and hex ("&#114;", "&#x72;", "&#X72;", digits of either case), and its five
// entities ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;"), as an object store's refusal writes a
// value (an XML writer whose output is ASCII writes every character beyond ASCII as a reference,
// and may write any). Percent-encoded ("%" and two hex digits of either case), as a form body or a
// query carries a value (the SDK's encoder, a percent-encoder that keeps '/' as Python's does) and a
// refusal that repeats it shows it, in both readings of '+': a blank, as a form writes one, and
// itself, as a path's or a URI's encoder keeps it (session tokens often hold one), each a decoding
// of its own. In Latin-1 (a value whose every character
// lies within U+00FF), as a reply's header may carry it, matched before the log escapes its bytes.
// Read as Latin-1: each byte of the value's UTF-8 taken for a character and written again in UTF-8,
// as a peer that reads headers in Latin-1 (a Python HTTP server) repeats a value beyond ASCII. These
// two forms are searched in each decoding too. No other form is known: not Base64, hexadecimal,
// another letter case, a text escaped twice (a JSON text quoted in a JSON string, an XML reference
// escaped again as "&amp;#114;", "%252F") or in two kinds at once (a percent-encoded JSON text).
// A decoding is made only of a text that holds a character that may begin one of its escapes ('\\',
// '&', '%' or '+'; the one that keeps '+' only of a text that holds a '%'), so a text without pays
// nothing more.
//
// A scrub sees one text: a secret cut across two texts (two log lines) is starred in neither. So
// the SDK's trace writes a body it receives read by read as one line once it has ended
// (src/sdk/core/include/tav/core/http/curl/curl_transfer_callbacks.h, TracedBody); and a text that
// ends where a longer one was cut (the trace keeps a body's first bytes only) is cut further back,
// where no value it may have split begins, as it is or in any of its decodings (KeptBeforeCut, which
// the SDK asks through its log system, TavSdkLogger). The log's own cut of a long value comes after
// the scrub (Logger::AppendText, Logger::LogTavSdkInfo), so it cuts only stars or text outside any
// secret.
//
// What is registered: a connection's secret keys (SecretValuesOf: PWD, SessionToken, client_secret,
// web_identity_token, ProxyPWD), held by the connection from the merge of its settings until it is
// disconnected or freed; and what a sign-in obtained (the temporary secret key and session token it
// yields, the identity provider's id, access and refresh tokens, a SAML assertion as text),
// held by the credentials provider or the sign-in flow that obtained it, for its life.
//
// Length rule: a value of fewer than kMinimumCharacters characters (UTF-8 characters, not bytes) is
// never registered, so never replaced: an empty or one-letter PWD would otherwise star every
// occurrence of that letter in every message. Such a value is no secret worth the name, and the
// rest of its text is left as the service wrote it.
//
// Overlaps: the places of every occurrence of every registered value are joined, and each run of
// joined places becomes one kStars, so a secret that contains another, or two that overlap, leave no
// piece of either in clear. The stars do not tell the secret's length.
//
// Memory: each value is kept once, shared by the registry, its list and every holder, and beside it
// one copy of each of its two forms that differs from it ("quarry/test+secret" has none), so the
// registry adds those copies of a secret to the process and no second copy of the value itself (a
// core file holds every secret anyway).
//
// Cost: with nothing registered a scrub is one atomic read. Otherwise it takes the registry's mutex
// for the copy of a shared pointer to the current list (built anew at each change, never changed in
// place) and searches the text for each value and each of its forms without any lock; a text that
// holds a backslash, an ampersand, a percent sign or a plus is decoded once of each kind it may hold
// (linear in its size; a percent sign, twice: '+' read both ways) and each decoding searched the
// same way.
//
// Locks: the registry's mutex is a leaf, the innermost lock of the driver: nothing is taken under it,
// and it may be taken under any other (under the log's mutex, as the logger writes a notice on
// standard error). A SecretHold's own mutex is taken before it. The driver's fork handlers hold the
// registry's mutex across a fork, after the log's (driver.h, "Fork"), so a forked child's records and
// lines find it free.
#ifndef QUARRY_DRIVER_SECRET_REGISTRY_H
#define QUARRY_DRIVER_SECRET_REGISTRY_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class SecretRegistry {
public:
    // What stands in for each run of secret text.
    static constexpr std::string_view kStars = "****";
    // Values of fewer characters are never registered.
    static constexpr size_t kMinimumCharacters = 4;

    // `text` with every occurrence of a registered value replaced with kStars, into `out`: true.
    // False, and `out` untouched, when no registered value occurs in it. Never takes longer than a
    // search of `text` for each registered value and form, and of each of its decodings (JSON, XML,
    // percent with '+' a blank and with '+' kept) that it may hold. Throws std::bad_alloc only.
    static bool Scrub(std::string_view text, std::string& out);
    // `text` scrubbed.
    static std::string Scrubbed(std::string text);
    // How many of the first bytes of `text`, the start of a longer text cut short after it, a line
    // may show: all of them, unless the end may cut a registered value or one of its forms (the
    // text ends with a start of one, as it is or in one of its decodings, or inside an escape);
    // then up to where that value would begin, and never inside a value found whole. Scrubbed, the
    // bytes kept hold no piece of a secret the cut split. Throws std::bad_alloc only.
    static size_t KeptBeforeCut(std::string_view text);

    // Whether `value` is long enough to be registered (kMinimumCharacters).
    static bool IsLongEnough(std::string_view value);

    // Builds the registry: the driver object does before it registers its fork handlers, so that
    // no handler builds a static.
    static void Start();
    // Held by the driver's fork handlers (driver.h, "Fork"). TryLockForFork takes it only when it is
    // free: the fork tests take it so under another mutex, as Logger::TryLockForFork.
    static void LockForFork();
    static bool TryLockForFork();
    static void UnlockAfterFork();

    // One registered value, as the registry keeps it.
    using Secret = std::shared_ptr<const std::string>;

private:
    friend class SecretHold;
    // Counted: two holders of one value keep it registered until both have let it go. Acquire
    // gives the registry's own copy, which the holder gives back to Release.
    static Secret Acquire(const std::string& value);
    static void Release(const Secret& value) noexcept;
};

// How many secrets a sign-in keeps registered (the capacity of its SecretHold): its latest tokens and
// assertions, and the secret keys and session tokens of the credentials it yielded, so that one that
// signs in again and again lets its oldest go.
inline constexpr size_t kKeptSecrets = 16;

// The values one owner registered, released when it lets them go or is destroyed. Thread-safe: its
// own mutex guards the list (the registry's is taken under it). A value already held is held once.
class SecretHold {
public:
    // `capacity`: the most values kept; a value kept beyond it lets the longest-held one go (a
    // provider that signs in again and again keeps only its latest tokens). 0: no bound.
    explicit SecretHold(size_t capacity = 0) : capacity_(capacity) {}
    ~SecretHold();
    SecretHold(const SecretHold&) = delete;
    SecretHold& operator=(const SecretHold&) = delete;

    // Registers `value` (nothing for one that is too short) and keeps it as the latest.
    void Keep(const std::string& value);
    // Holds exactly `values` from now on: the new ones registered before the old ones are released,
    // so a value in both is never unregistered between the two.
    void HoldOnly(const std::vector<std::string>& values);
    // Lets every value go.
    void Clear() noexcept;

private:
    std::mutex mutex_;
    std::vector<SecretRegistry::Secret> values_;  // oldest first
    size_t capacity_;
};

#endif
