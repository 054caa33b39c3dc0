// The layer's pure helpers: attribute and class name lists, object-class filters, joined
// search filters and the name arrays that searches take.
#include "KaService/GroupMapping/qrv_ldap.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Only a text that holds a comma is measured against this, and a length of exactly 512 is already
// refused.
constexpr size_t kMaxAttrText = 512;      // a comma list this long or longer is refused
// A class name of up to 1008 characters passes: its term is 14 + 1008 = 1022 characters, and 1022
// + 2 is still within the step.
constexpr size_t kFilterStep = 1024;      // object-class filters grow in steps of this size
// The length is checked after each part is appended, so the closing ")" of an "(&...)" may take
// the text to 2047 characters.
constexpr size_t kMaxSearchFilter = 2046; // characters before the closing parenthesis

// The cast keeps bytes of UTF-8 names, which are negative as plain char, out of isspace's
// undefined range.
bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The vector holds the char* itself, so the pointer's address is added. On success the vector owns
// the copy; on failure the copy is freed here.
int qrv_ldap_add_attr(qrv_alloc_stats* stats, qrv_vector* names, const char* name)
{
    char* copy = qrv_strdup(stats, name);
    if (!copy) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", name ? name : "");
        return -1;
    }
    if (qrv_vector_add(names, &copy) != 0) {
        KA_LOG_ERROR("qrv_vector_add() failed\r\n");
        qrv_str_free(stats, copy);
        return -1;
    }
    return 0;
}

int qrv_ldap_parse_attr(qrv_alloc_stats* stats, qrv_vector* names, const char* text)
{
    if (!names || !text)
        return -1;
    // A text without a comma is added as it stands: it is neither trimmed nor measured, and an
    // empty text becomes an empty name.
    if (!strchr(text, ',')) {
        KA_LOG_VERBOSE("add attr %s\n\r\n", text);
        if (qrv_ldap_add_attr(stats, names, text) != 0) {
            KA_LOG_ERROR("qrv_ldap_add_attr(%s) failed\r\n", text);
            return -1;
        }
        return 0;
    }
    size_t len = strlen(text);
    if (len >= kMaxAttrText) {
        KA_LOG_ERROR("attr too long\n\r\n");
        return -1;
    }
    std::string_view rest(text, len);
    // For " cn , ,mail" the passes give "cn", an empty piece that is skipped, then "mail".
    while (!rest.empty() || rest.data() == text) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!piece.empty() && IsBlank(piece.front()))
            piece.remove_prefix(1);
        while (!piece.empty() && IsBlank(piece.back()))
            piece.remove_suffix(1);
        if (!piece.empty()) {
            std::string name(piece);
            KA_LOG_VERBOSE("add attr %s\n\r\n", name.c_str());
            if (qrv_ldap_add_attr(stats, names, name.c_str()) != 0) {
                KA_LOG_ERROR("qrv_ldap_add_attr(%s) failed\r\n", name.c_str());
                return -1;
            }
        }
        // The last piece has no comma after it, so rest is already empty and the loop has to end
        // here.
        if (comma == std::string_view::npos)
            break;
    }
    return 0;
}

// Each name is freed with the vector's own m_alloc record, so names should have been copied with
// the same record the vector was made with.
void qrv_ldap_free_attr_vec(qrv_vector* names)
{
    if (!names)
        return;
    auto** items = static_cast<char**>(names->m_data);
    for (uint32_t i = 0; i < names->m_count; ++i)
        qrv_str_free(names->m_alloc, items[i]);
    qrv_vector_destruct(names);
}

char* qrv_ldap_get_objectclass_filter(qrv_vector* classes, qrv_alloc_stats* stats, const char* list)
{
    qrv_vector* parsed = nullptr;
    // The comma list is used only when no classes are given. The vector parsed from it is freed at
    // the end on every path; freeing a null vector does nothing.
    if ((!classes || classes->m_count == 0) && list) {
        parsed = qrv_vector_construct(stats, sizeof(char*), 0);
        if (!parsed || qrv_ldap_parse_attr(stats, parsed, list) != 0) {
            KA_LOG_ERROR("qrv_ldap_parse_attr(%s) failed\r\n", list);
            qrv_ldap_free_attr_vec(parsed);
            return nullptr;
        }
        classes = parsed;
    }
    // With classes "user" and "group", the result is "(|(objectclass=user)(objectclass=group))".
    // With none it is "(objectclass=*)", and with a single class there is no "(|" wrapper.
    uint32_t count = classes ? classes->m_count : 0;
    auto** names = count ? static_cast<char**>(classes->m_data) : nullptr;

    // The text grows by one step of kFilterStep bytes per class; a class whose term does not
    // fit in its step ends the build.
    std::string filter;
    auto append = [&](const char* cls) -> bool {
        // With a null buffer and a size of zero, the call only measures how long the term would
        // be.
        int n = qrv_snprintf(nullptr, 0, "(objectclass=%s)", cls);
        if (n < 0) {
            KA_LOG_ERROR("snprintf failed\n\r\n");
            return false;
        }
        if (static_cast<size_t>(n) + 2 > kFilterStep) {
            KA_LOG_ERROR("filter too long: %s, %s\n\r\n", filter.c_str(), cls);
            return false;
        }
        filter += "(objectclass=";
        filter += cls;
        filter += ')';
        return true;
    };
    bool ok = true;
    if (count == 0) {
        ok = append("*");
    } else if (count == 1) {
        ok = append(names[0]);
    } else {
        filter = "(|";
        for (uint32_t i = 0; ok && i < count; ++i)
            ok = append(names[i]);
        if (ok) {
            filter += ')';
        }
    }
    qrv_ldap_free_attr_vec(parsed);
    if (!ok)
        return nullptr;
    KA_LOG_VERBOSE("filter is: %s\n\r\n", filter.c_str());
    char* copy = qrv_strdup(stats, filter.c_str());
    if (!copy)
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", filter.c_str());
    return copy;
}

int qrv_ldap_get_search_filter(qrv_alloc_stats* stats, const char* const* parts, uint32_t count,
                               char** out, uint32_t* out_len)
{
    *out = nullptr;
    *out_len = 0;
    // A missing part list, a count of zero or any null part fails with *out left null.
    if (!parts || count == 0)
        return -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!parts[i])
            return -1;
    }
    // *out_len stays 0, which tells the caller that *out is its own text and must not be freed.
    if (count == 1 && parts[0][0] == '(') {
        *out = const_cast<char*>(parts[0]);
        return 0;
    }
    std::string filter;
    if (count > 1)
        filter = "(&";
    for (uint32_t i = 0; i < count; ++i) {
        // For the parts "cn=x" and "(sn=y)", the result is "(&(cn=x)(sn=y))" with *out_len 16.
        bool wrap = parts[i][0] != '(';
        if (wrap)
            filter += '(';
        filter += parts[i];
        if (wrap)
            filter += ')';
        if (filter.size() > kMaxSearchFilter) {
            KA_LOG_ERROR("filter too long\n\r\n");
            return -1;
        }
    }
    if (count > 1)
        filter += ')';
    char* copy = qrv_strdup(stats, filter.c_str());
    if (!copy) {
        KA_LOG_ERROR("qrv_strdup(%s) failed\r\n", filter.c_str());
        return -1;
    }
    *out = copy;
    *out_len = static_cast<uint32_t>(filter.size() + 1);
    return 0;
}

int qrv_ldap_get_attrs(qrv_vector* names, char*** out)
{
    *out = nullptr;
    if (!names || names->m_count == 0)
        return 0;
    auto** items = static_cast<char**>(names->m_data);
    if (items[names->m_count - 1] != nullptr) {
        // Keep a null in the storage after the last name without counting it as a name.
        char* terminator = nullptr;
        // The null is added and then uncounted, so it stays in the storage just past the last
        // name. The next qrv_ldap_add_attr overwrites that slot.
        if (qrv_vector_add(names, &terminator) != 0) {
            KA_LOG_ERROR("qrv_vector_add() failed\r\n");
            return -1;
        }
        names->m_count--;
        // The data is read again because adding may have moved the storage. The returned array is
        // valid only until the vector changes or is freed.
        items = static_cast<char**>(names->m_data);
    }
    *out = items;
    return 0;
}

bool qrv_ldap_time_in_future(std::string_view stamp, time_t now)
{
    size_t pos = 0;
    auto number = [&](size_t digits, int* out) {
        if (pos + digits > stamp.size())
            return false;
        int v = 0;
        for (size_t i = 0; i < digits; ++i) {
            char c = stamp[pos + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        pos += digits;
        *out = v;
        return true;
    };
    struct tm t {};
    int year = 0, month = 0, minute = 0, second = 0;
    // The year, month, day and hour are required. The minutes are optional, and seconds are read
    // only after minutes. Anything after the fraction and offset, such as "Z", is not checked.
    if (!number(4, &year) || !number(2, &month) || !number(2, &t.tm_mday) || !number(2, &t.tm_hour))
        return false;
    if (number(2, &minute))
        number(2, &second);
    if (pos < stamp.size() && (stamp[pos] == '.' || stamp[pos] == ',')) {
        for (++pos; pos < stamp.size() && stamp[pos] >= '0' && stamp[pos] <= '9'; ++pos) {
        }
    }
    long offset = 0;
    if (pos < stamp.size() && (stamp[pos] == '+' || stamp[pos] == '-')) {
        const int sign = stamp[pos] == '-' ? -1 : 1;
        ++pos;
        int hh = 0, mm = 0;
        // A sign that is not followed by two digits makes the text no time.
        if (!number(2, &hh))
            return false;
        number(2, &mm);
        offset = sign * (hh * 3600L + mm * 60L);
    }
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_min = minute;
    t.tm_sec = second;
    // The offset is subtracted, so "20300101120000+0200" is read as 10:00 UTC. timegm normalises
    // out-of-range fields rather than rejecting them. A stamp exactly 24 hours ahead of now is not
    // counted as in the future.
    const time_t utc = timegm(&t) - offset;
    return utc > now + QRV_LDAP_FUTURE_SLACK;
}
