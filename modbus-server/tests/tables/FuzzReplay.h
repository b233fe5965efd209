#pragma once
// The fuzz targets' replay: the seed PDUs (requests at and around the
// tables' edges, for both table libraries) and a fixed-seed stream of
// mutations of them, each given to the target as byte 0 (the table and,
// for targets that use them, further switches) and one request PDU.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace fuzzreplay {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pdu(std::initializer_list<unsigned> fcAndWords, const Bytes& tail = {})
{
    auto it = fcAndWords.begin();
    Bytes b{static_cast<std::uint8_t>(*it++)};
    for (; it != fcAndWords.end(); ++it) {
        b.push_back(static_cast<std::uint8_t>(*it >> 8));
        b.push_back(static_cast<std::uint8_t>(*it & 0xFF));
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Requests at and around the tables' edges.
inline std::vector<Bytes> seeds()
{
    std::vector<Bytes> s;
    const unsigned edges[] = {0, 98, 99, 100, 192, 193, 849, 1000, 2599, 2749, 2899, 9989, 9992, 9995, 44975,
                              44994, 44995, 20480, 20504, 35072, 35181, 35182, 54589, 54590, 65534, 65535};
    for (unsigned a : edges) {
        for (unsigned n : {1u, 2u, 4u, 94u, 125u}) {
            s.push_back(pdu({3, a, n}));
            s.push_back(pdu({1, a, n}));
        }
        s.push_back(pdu({6, a, 0x1234}));
        s.push_back(pdu({5, a, 0xFF00}));
        s.push_back(pdu({16, a, 2}, {4, 0, 0, 0x3F, 0x80}));
        s.push_back(pdu({16, a, 4}, {8, 1, 2, 3, 4, 5, 6, 7, 8}));
        s.push_back(pdu({15, a, 9}, {2, 0xFF, 0x01}));
        s.push_back(pdu({23, a, 4, a, 2}, {4, 9, 9, 9, 9}));
    }
    s.push_back({0x11});
    return s;
}

// Every seed once per value of byte 0 below firstBytes, then rounds
// mutations; byte 0 of a mutation is taken from [0, firstBytes). Returns
// the number of requests run.
template <class Target>
unsigned long replay(unsigned long rounds, unsigned firstBytes, Target&& target)
{
    const std::vector<Bytes> base = seeds();
    unsigned long long x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    unsigned long runs = 0;
    for (unsigned first = 0; first < firstBytes; ++first) {
        for (const Bytes& b : base) {
            Bytes in{static_cast<std::uint8_t>(first)};
            in.insert(in.end(), b.begin(), b.end());
            target(in.data(), in.size());
            ++runs;
        }
    }
    for (unsigned long r = 0; r < rounds; ++r) {
        Bytes in{static_cast<std::uint8_t>(next() % firstBytes)};
        const Bytes& b = base[next() % base.size()];
        in.insert(in.end(), b.begin(), b.end());
        const unsigned edits = 1 + next() % 4;
        for (unsigned e = 0; e < edits; ++e) {
            const unsigned k = next() % 4;
            if (k == 0 && in.size() > 2)
                in[1 + next() % (in.size() - 1)] = static_cast<std::uint8_t>(next());
            else if (k == 1)
                in.push_back(static_cast<std::uint8_t>(next()));
            else if (k == 2 && in.size() > 2)
                in.pop_back();
            else if (in.size() > 4)
                in[2 + next() % 2] = static_cast<std::uint8_t>(next());  // the address
        }
        target(in.data(), in.size());
        ++runs;
    }
    return runs;
}

}  // namespace fuzzreplay
