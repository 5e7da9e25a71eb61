// The random-configuration sweep on a fixed set of seeds (sweep.h): every configuration is either
// refused at open for a reason the encoder documents, or coded to a stream that each independent
// decoder that can read it decodes to the encoder's reconstruction, byte for byte. sweep_run runs
// any other range of seeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/data.h"
#include "tests/support/decoded.h"
#include "tests/sweep.h"

namespace {

const auto *const clips_needed = test_data::require({{"foreman_352x288_30f.yuv", 0, 0}, {"people_320x192_9f.yuv", 0, 0}});

// Contiguous ranges, a sample of the generator rather than seeds chosen one by one: many small
// configurations and some of a long run's sizes.
std::vector<sweep::config> test_configs() {
    std::vector<sweep::config> v;
    for (uint32_t s = 1; s <= 300; s++)
        v.push_back(sweep::generate(s, sweep::kTestRun));
    for (uint32_t s = 1; s <= 100; s++)
        v.push_back(sweep::generate(s, sweep::kLongRun));
    return v;
}

TEST(Sweep, EveryLineReproducesItsConfiguration) {
    for (const sweep::limits &lim : {sweep::kTestRun, sweep::kLongRun})
        for (uint32_t s = 0; s < 2000; s++) {
            const sweep::config c = sweep::generate(s, lim);
            sweep::config back;
            ASSERT_EQ(sweep::parse_line(sweep::line(c), &back), "") << sweep::line(c);
            EXPECT_EQ(sweep::line(back), sweep::line(c));
            EXPECT_EQ(sweep::line(sweep::generate(s, lim)), sweep::line(c)) << "seed " << s << " is not repeatable";
        }
}

// Runs the configurations with the decoder (none: coding alone) and reports every failure with the
// line that reproduces it.
void sweep_with(const decoders::decoder *d, const std::vector<sweep::config> &configs) {
    sweep::run_options o;
    o.dir = testing::TempDir() + "ovix_sweep_" + (d ? d->name : "coding") + "_" + std::to_string(getpid());
    if (d)
        o.decoders = {d};
    o.jobs = 4;
    o.chunk = 16;
    o.timeout_seconds = 300;
    std::map<std::string, int> refused;
    int exact = 0;
    for (const sweep::result &r : sweep::run(configs, o, [](const std::vector<sweep::result> &) {})) {
        if (r.v == sweep::verdict::exact || (!d && r.v == sweep::verdict::unchecked))
            exact++;
        else if (r.v == sweep::verdict::refused) {
            refused[r.cause]++;
            std::cout << "refused at open (" << r.cause << "): " << sweep::line(r.cfg) << "\n";
        } else
            ADD_FAILURE() << r.cause << ": " << r.detail << "\n  reproduce: sweep_run --line '" << sweep::line(r.cfg)
                          << "'";
    }
    std::cout << (d ? d->name : "coding alone") << ": " << exact << " of " << configs.size()
              << " configurations exact";
    for (const auto &k : refused)
        std::cout << ", " << k.second << " refused (" << k.first << ")";
    std::cout << "\n";
}

// Without WebCodecs, which checks every configuration's coding on its way, the coding alone: no
// crash, no error, every frame handed out as it was dumped.
TEST(Sweep, EverySeedCodesItsFramesWithoutADecoder) {
    if (!*decoders::all()[1].missing)
        GTEST_SKIP() << "the WebCodecs test codes every configuration";
    sweep_with(nullptr, test_configs());
}

class Sweep : public support::decoder_test {};

TEST_P(Sweep, EverySeedDecodesToItsReconstructionOrIsRefusedAsDocumented) {
    const decoders::decoder &d = GetParam();
    sweep::run_files files;
    std::vector<sweep::config> configs;
    for (const sweep::config &c : test_configs()) {
        const std::string limit = sweep::decoder_limit(d, c, files);
        if (limit.empty())
            configs.push_back(c);
        else
            std::cout << "not decoded by " << d.name << " (" << limit << "): " << sweep::line(c) << "\n";
    }
    sweep_with(&d, configs);
}

OVIX_INSTANTIATE_DECODERS(Sweep);

}  // namespace
