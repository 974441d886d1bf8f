// The benchmark's floor: the same workload as bench.py's, made straight on
// GDBM, so that no binding can do it faster.  One run of every operation:
//
//     raw_gdbm FILE N VALUE_SIZE ORDER_FILE LOOKUPS [nommap]
//
// ORDER_FILE holds N little-endian uint32 indices, a random order; the
// lookups and deletions take its first LOOKUPS keys.  Prints "operation
// nanoseconds-per-operation" lines.  With "nommap", GDBM works without its
// memory map, as the binding's writers do on copy-on-write file systems.
#include <gdbm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Keys are 12 bytes, as in bench.py: present ones "%012d", absent ones "x%011d".
std::vector<std::string> make_keys(const std::vector<uint32_t> &order, const char *format)
{
    std::vector<std::string> keys;
    keys.reserve(order.size());
    char buffer[32];
    for (uint32_t i : order) {
        keys.emplace_back(buffer, std::snprintf(buffer, sizeof buffer, format, i));
    }
    return keys;
}

datum as_datum(const std::string &s)
{
    return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())};
}

void report(const char *name, clock_type::time_point start, std::size_t count)
{
    double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
    std::printf("%s %.1f\n", name, ns / static_cast<double>(count));
}

// The read-only phases run `passes` times and the fastest pass counts, as in
// bench.py: a pass that another process on the machine slowed is dropped.
// `after` runs untimed after each pass.
template <typename F, typename G>
void best(const char *name, std::size_t count, F phase, G after, int passes = 3)
{
    double fastest = INFINITY;
    for (int i = 0; i < passes; i++) {
        auto start = clock_type::now();
        bool right = phase();
        fastest = std::min(fastest,
                           std::chrono::duration<double, std::nano>(clock_type::now() - start)
                               .count());
        if (!right) {
            std::fprintf(stderr, "%s: wrong answer\n", name);
            std::exit(1);
        }
        after();
    }
    std::printf("%s %.1f\n", name, fastest / static_cast<double>(count));
}

constexpr int uncached_len_passes = 5;

// Each loop is its own function, as the Python and Perl loops are.
[[gnu::noinline]] void store(GDBM_FILE db, const std::vector<std::string> &keys, datum value)
{
    for (const std::string &k : keys) {
        if (gdbm_store(db, as_datum(k), value, GDBM_REPLACE) != 0) {
            std::fprintf(stderr, "gdbm_store: %s\n", gdbm_strerror(gdbm_errno));
            std::exit(1);
        }
    }
}

[[gnu::noinline]] std::size_t fetch(GDBM_FILE db, const std::vector<std::string> &keys)
{
    std::size_t found = 0;
    for (const std::string &k : keys) {
        datum v = gdbm_fetch(db, as_datum(k));
        found += v.dptr != nullptr;
        std::free(v.dptr);
    }
    return found;
}

[[gnu::noinline]] std::size_t contains(GDBM_FILE db, const std::vector<std::string> &keys)
{
    std::size_t found = 0;
    for (const std::string &k : keys) {
        found += gdbm_exists(db, as_datum(k));
    }
    return found;
}

[[gnu::noinline]] std::vector<datum> keys_list(GDBM_FILE db)
{
    std::vector<datum> list;
    for (datum k = gdbm_firstkey(db); k.dptr != nullptr; k = gdbm_nextkey(db, k)) {
        list.push_back(k);
    }
    return list;
}

[[gnu::noinline]] std::size_t walk(GDBM_FILE db)
{
    std::size_t count = 0;
    datum k = gdbm_firstkey(db);
    while (k.dptr != nullptr) {
        datum next = gdbm_nextkey(db, k);
        std::free(k.dptr);
        k = next;
        count++;
    }
    return count;
}

[[gnu::noinline]] void erase(GDBM_FILE db, const std::vector<std::string> &keys)
{
    for (const std::string &k : keys) {
        if (gdbm_delete(db, as_datum(k)) != 0) {
            std::fprintf(stderr, "gdbm_delete: %s\n", gdbm_strerror(gdbm_errno));
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    bool nommap = argc == 7 && std::string(argv[6]) == "nommap";
    if (argc != 6 && !nommap) {
        std::fprintf(stderr, "usage: %s FILE N VALUE_SIZE ORDER_FILE LOOKUPS [nommap]\n",
                     argv[0]);
        return 2;
    }
    std::size_t n = std::strtoul(argv[2], nullptr, 10);
    std::string value(std::strtoul(argv[3], nullptr, 10), 'v');
    std::vector<uint32_t> order(n);
    std::FILE *f = std::fopen(argv[4], "rb");
    if (f == nullptr || std::fread(order.data(), sizeof(uint32_t), n, f) != n) {
        std::fprintf(stderr, "cannot read %s\n", argv[4]);
        return 1;
    }
    std::fclose(f);
    std::size_t lookups = std::strtoul(argv[5], nullptr, 10);
    std::vector<uint32_t> sequential(n);
    for (std::size_t i = 0; i < n; i++) {
        sequential[i] = static_cast<uint32_t>(i);
    }
    std::vector<std::string> stored = make_keys(sequential, "%012u");
    order.resize(lookups);
    std::vector<std::string> shuffled = make_keys(order, "%012u");
    std::vector<std::string> absent = make_keys(order, "x%011u");

    // The flags and block size that the binding's open('n') passes.
    GDBM_FILE db = gdbm_open(argv[1], 0, GDBM_NEWDB | (nommap ? GDBM_NOMMAP : 0), 0600, nullptr);
    if (db == nullptr) {
        std::fprintf(stderr, "gdbm_open: %s\n", gdbm_strerror(gdbm_errno));
        return 1;
    }
    auto start = clock_type::now();
    store(db, stored, as_datum(value));
    report("store", start, n);

    auto nothing = [] {};
    best("fetch", lookups, [&] { return fetch(db, shuffled) == lookups; }, nothing);
    best("contains", lookups, [&] { return contains(db, shuffled) == lookups; }, nothing);
    best("get_missing", lookups, [&] { return fetch(db, absent) == 0; }, nothing);
    // setdefault on a present key is a fetch that finds it.
    best("setdefault", lookups, [&] { return fetch(db, shuffled) == lookups; }, nothing);
    // The list's keys are freed after the timing, as Python drops its list.
    std::vector<datum> list;
    best("keys", n, [&] {
        list = keys_list(db);
        return list.size() == n;
    }, [&] {
        for (datum &k : list) {
            std::free(k.dptr);
        }
        list.clear();
    });
    best("walk", n, [&] { return walk(db) == n; }, nothing);
    best("len", 1, [&] {
        gdbm_count_t count;
        return gdbm_count(db, &count) == 0 && count == n;
    }, nothing, uncached_len_passes);

    start = clock_type::now();
    erase(db, shuffled);
    report("delete", start, lookups);
    gdbm_close(db);
    return 0;
}
