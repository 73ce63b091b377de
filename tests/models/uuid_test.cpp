#include "models/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/record_rules.h"
#include "support/fault_env.h"

namespace {

TEST(GenerateUUID, TakesItsBitsFromTheEnvsRandomness) {
    struct Case {
        int byte;
        const char* want;
    };
    // The version (4) and variant (8 to b) bits are set whatever the source gives.
    const Case cases[] = {
        {0x00, "00000000000040008000000000000000"},
        {0xff, "ffffffffffff4fffbfffffffffffffff"},
        {0x5a, "5a5a5a5a5a5a4a5a9a5a5a5a5a5a5a5a"},
    };
    for (const Case& c : cases) {
        testsupport::FaultEnv env;
        env.randomByte = c.byte;
        EXPECT_EQ(models::generateUUID(env), c.want) << c.byte;
    }
}

// Identifiers made many at a time are made alike, from the same source:
// past the randomness fetched at once too.
TEST(UuidBatch, MakesIdentifiersAsGenerateUUIDDoes) {
    for (int byte : {0x00, 0xff, 0x5a}) {
        testsupport::FaultEnv env;
        env.randomByte = byte;
        models::UuidBatch ids(env);
        const std::string want = models::generateUUID(env);
        for (int i = 0; i < 600; ++i) ASSERT_EQ(ids.next(), want) << byte << " #" << i;
    }
    models::UuidBatch ids;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = ids.next();
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateUUID, DefaultIsTheSystemsRandomness) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = models::generateUUID();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(GenerateUUIDDeathTest, StopsTheProcessWithoutRandomness) {
    testsupport::FaultEnv env;
    env.randomErrno = ENOSYS;
    EXPECT_DEATH(models::generateUUID(env), "getrandom: Function not implemented");
}

}  // namespace

namespace {

// A system whose clock stands still, for records made "now".
class StillClockEnv : public testsupport::FaultEnv {
public:
    util::Time now() override { return util::Time{1'700'000'000, 5, 3600}; }
};

// A record coming in gets what it lacks from the Env it is given, and
// keeps what it has.
TEST(FillNewRecordDefaults, TakesTheIdentifierAndTimeFromTheEnv) {
    StillClockEnv env;
    env.randomByte = 0x00;
    const util::Time still{1'700'000'000, 5, 3600};
    const util::Time given{1'600'000'000, 0, 0};
    struct Case {
        const char* name;
        std::string id;
        util::Time createdAt;
        std::string wantId;
        util::Time wantCreatedAt;
    };
    const Case cases[] = {
        {"both missing", "", util::Time{}, "00000000000040008000000000000000", still},
        {"identifier given", "abc", util::Time{}, "abc", still},
        {"time given", "", given, "00000000000040008000000000000000", given},
        {"both given", "abc", given, "abc", given},
    };
    for (const Case& c : cases) {
        models::Customer customer;
        customer.ID = c.id;
        customer.CreatedAt = c.createdAt;
        customer.CustomerName = "kept";
        models::fillNewRecordDefaults(customer, env);
        EXPECT_EQ(customer.ID, c.wantId) << c.name;
        EXPECT_EQ(customer.CreatedAt, c.wantCreatedAt) << c.name;
        EXPECT_EQ(customer.CustomerName, "kept") << c.name;
    }
}

}  // namespace
