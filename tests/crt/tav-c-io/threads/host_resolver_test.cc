// The host resolver with an injected lookup (rotation, failure promotion, TTL expiry, lookup errors)
// and with the real lookup for localhost.
#include "../io_test_support.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
}

namespace {

// A lookup whose answers the test sets; counts its calls.
struct FakeDns {
    Waiter waiter;
    // Shared with the resolver's threads. The tests assign it directly only before the first
    // request; later changes go through waiter.update, as do the reads in resolve.
    std::vector<std::string> a_records;
    int calls = 0;
    int fail_with = 0;

    static int resolve(tav_allocator *alloc, const tav_string *host, tav_array_list *out, void *user_data) {
        auto *dns = static_cast<FakeDns *>(user_data);
        std::vector<std::string> records;
        int fail = 0;
        // Copies the settings in one step, so that one lookup works with a consistent set and
        // builds its strings outside the update.
        dns->waiter.update([&] {
            // Counted at the start of a lookup, so a higher count does not yet mean that the
            // resolver has taken in the answer.
            ++dns->calls;
            records = dns->a_records;
            fail = dns->fail_with;
        });
        if (fail != 0) {
            return tav_raise_error(fail);
        }
        // With no records the loop adds nothing and the lookup still returns 0, which
        // LookupErrorsReachTheWaitingRequest uses as its second case.
        for (const std::string &r : records) {
            tav_host_address address{};
            address.allocator = alloc;
            // Every entry gets its own copies of both strings. They are not destroyed here, as
            // they go out with the entry in the list.
            address.host = tav_string_new_from_string(alloc, host);
            address.address = tav_string_new_from_c_str(alloc, r.c_str());
            address.record_type = TAV_ADDRESS_RECORD_A;
            tav_array_list_push_back(out, &address);
        }
        return 0;
    }
};

// Atomic because a test moves the time forward while resolver threads read it through
// s_fake_clock.
std::atomic<uint64_t> s_fake_now{1};

int s_fake_clock(uint64_t *t) {
    *t = s_fake_now.load();
    return 0;
}

struct Answer {
    Waiter waiter;
    int calls = 0;
    // Stays at -1 until the callback arrives, so it cannot be mistaken for success.
    int error = -1;
    std::vector<std::string> addresses;

    static void
    on_resolved(tav_host_resolver *, const tav_string *, int err, const tav_array_list *list, void *user_data) {
        auto *a = static_cast<Answer *>(user_data);
        std::vector<std::string> addresses;
        // A null list counts as empty, which covers callbacks that bring only an error. The texts
        // are copied so that nothing points into the list after the callback.
        for (size_t i = 0; list != nullptr && i < tav_array_list_length(list); ++i) {
            tav_host_address *address = nullptr;
            tav_array_list_get_at_ptr(list, reinterpret_cast<void **>(&address), i);
            addresses.push_back(tav_string_c_str(address->address));
        }
        // Count, error and addresses change in one update, so a thread that sees calls above 0
        // also sees the matching result.
        a->waiter.update([&] {
            ++a->calls;
            a->error = err;
            a->addresses = addresses;
        });
    }
};

// Holds the resolver, its loop group and the fake lookup for one test. Each test calls make first,
// because TearDown waits for the shutdown callback of the resolver that make creates.
struct ResolverFixture : ::testing::Test {
    tav_event_loop_group *group = nullptr;
    tav_host_resolver *resolver = nullptr;
    tav_string *host = nullptr;
    FakeDns dns;
    tav_host_resolution_config config{};
    Waiter shutdown_waiter;
    bool shut_down = false;

    // A null clock leaves the resolver on its default time source; the TTL test passes
    // s_fake_clock instead.
    void make(tav_io_clock_fn *clock) {
        group = tav_event_loop_group_new_default(tav_default_allocator(), 1, nullptr);
        tav_host_resolver_default_options options{};
        options.max_entries = 8;
        options.event_loop_group = group;
        options.clock_override = clock;
        // The options hold only a pointer to this struct, and being static it outlives make. It is
        // filled anew on each call, so the callback gets the current fixture.
        static tav_shutdown_callback_options shutdown;
        shutdown = {
            [](void *user_data) {
                auto *f = static_cast<ResolverFixture *>(user_data);
                f->shutdown_waiter.update([&] { f->shut_down = true; });
            },
            this};
        options.shutdown_options = &shutdown;
        resolver = tav_host_resolver_new_default(tav_default_allocator(), &options);
        ASSERT_NE(resolver, nullptr);
        host = tav_string_new_from_c_str(tav_default_allocator(), "service.test");
        config.resolve_fn = FakeDns::resolve;
        config.resolve_user_data = &dns;
        config.max_ttl = 30;
        // 10 * 1000 * 1000 ns is 10 ms, so background lookups repeat quickly and wait_for_lookups
        // stays short.
        config.resolve_frequency_ns = 10 * 1000 * 1000;
    }
    void TearDown() override {
        // The shutdown callback comes only after every host thread has ended.
        tav_host_resolver_release(resolver);
        // The wait must come before the rest: host threads use dns, which is a member of this
        // fixture, and the loop group has to outlast the resolver.
        shutdown_waiter.wait([&] { return shut_down; });
        tav_event_loop_group_release(group);
        tav_string_destroy(host);
    }

    // Blocks until the callback has come, so an Answer on the caller's stack is still alive when
    // it is written.
    Answer *resolve(Answer *answer) {
        EXPECT_EQ(tav_host_resolver_resolve_host(resolver, host, Answer::on_resolved, &config, answer), 0);
        answer->waiter.wait([&] { return answer->calls > 0; });
        return answer;
    }

    void wait_for_lookups(int more) {
        int target = 0;
        // The target is taken inside the update, so it starts from a settled count: with 5 calls
        // so far and more = 2, the wait ends at 7.
        dns.waiter.update([&] { target = dns.calls + more; });
        dns.waiter.wait([&] { return dns.calls >= target; });
    }
};

TEST_F(ResolverFixture, CachedAddressesRotateAcrossRequests) {
    make(nullptr);
    dns.a_records = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    Answer first;
    resolve(&first);
    ASSERT_EQ(first.error, 0);
    ASSERT_EQ(first.addresses.size(), 1u);
    std::vector<std::string> seen;
    // Four hits on three addresses show a full turn: the first three differ and the fourth repeats
    // the first. Which address comes first is left open.
    for (int i = 0; i < 4; ++i) {
        Answer hit;
        resolve(&hit); // cache hits run on this thread
        ASSERT_EQ(hit.addresses.size(), 1u);
        seen.push_back(hit.addresses[0]);
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.begin() + 3).size(), 3u);
    EXPECT_EQ(seen[3], seen[0]);
    EXPECT_EQ(tav_host_resolver_get_host_address_count(resolver, host, TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A), 3u);
    EXPECT_EQ(
        tav_host_resolver_get_host_address_count(resolver, host, TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_AAAA), 0u);
}

TEST_F(ResolverFixture, FailedAddressesArePromotedBackOneAtATime) {
    make(nullptr);
    dns.a_records = {"10.0.0.1", "10.0.0.2"};
    Answer first;
    resolve(&first);
    // Fails both known addresses, so that no good one is left for the next request.
    for (const char *text : {"10.0.0.1", "10.0.0.2"}) {
        tav_host_address address{};
        address.host = host;
        address.address = tav_string_new_from_c_str(tav_default_allocator(), text);
        address.record_type = TAV_ADDRESS_RECORD_A;
        EXPECT_EQ(tav_host_resolver_record_connection_failure(resolver, &address), 0);
        tav_string_destroy(const_cast<tav_string *>(address.address));
    }
    // The next pass promotes one unexpired failed address; a waiting request gets it.
    wait_for_lookups(2);
    Answer after;
    resolve(&after);
    EXPECT_EQ(after.error, 0);
    EXPECT_EQ(after.addresses.size(), 1u);
    // The fake lookup keeps returning both addresses, yet only the promoted one counts as good;
    // the other remains among the failed.
    EXPECT_EQ(tav_host_resolver_get_host_address_count(resolver, host, TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A), 1u);

    // A host that is not in the table: nothing happens.
    tav_string *other = tav_string_new_from_c_str(tav_default_allocator(), "other.test");
    tav_host_address unknown{};
    unknown.host = other;
    unknown.address = other;
    EXPECT_EQ(tav_host_resolver_record_connection_failure(resolver, &unknown), 0);
    tav_string_destroy(other);
}

TEST_F(ResolverFixture, AddressesExpireAfterTheTtlButTheLastOneStays) {
    make(s_fake_clock);
    const uint64_t sec = 1000ULL * 1000 * 1000;
    dns.a_records = {"10.0.0.1", "10.0.0.2"};
    Answer first;
    resolve(&first);
    EXPECT_EQ(tav_host_resolver_get_host_address_count(resolver, host, TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A), 2u);
    // Lookups stop returning anything. A request inside the idle limit keeps the host alive while the
    // clock passes both addresses' expiry: one expires, the last one stays.
    dns.waiter.update([&] { dns.a_records.clear(); });
    // Expiry and idle time run separately. The addresses were stored at about 0 s with a TTL of 30
    // s, and the request at 20 s restarts the idle time. At 35 s the addresses are past their
    // expiry, but the last request is only 15 s old.
    s_fake_now += 20 * sec;
    Answer keep_alive;
    resolve(&keep_alive);
    s_fake_now += 15 * sec;
    // Two lookups, because the first one counted may only just have begun; when the second starts,
    // the pass before it is over and expiry has been applied.
    wait_for_lookups(2);
    EXPECT_EQ(tav_host_resolver_get_host_address_count(resolver, host, TAV_GET_HOST_ADDRESS_COUNT_RECORD_TYPE_A), 1u);
}

TEST_F(ResolverFixture, LookupErrorsReachTheWaitingRequest) {
    make(nullptr);
    struct Case {
        int fail_with;
        // In the second case the lookup itself succeeds but gives no records, and the resolver
        // turns that into TAV_IO_DNS_QUERY_FAILED.
        int expected;
    } cases[] = {{TAV_IO_DNS_INVALID_NAME, TAV_IO_DNS_INVALID_NAME}, {0, TAV_IO_DNS_QUERY_FAILED}};
    for (const Case &c : cases) {
        // Drops what the previous round left behind, so that this request depends on a lookup with
        // the new settings.
        tav_host_resolver_purge_cache(resolver);
        dns.waiter.update([&] {
            dns.fail_with = c.fail_with;
            dns.a_records.clear();
        });
        Answer answer;
        resolve(&answer);
        EXPECT_EQ(answer.error, c.expected);
        EXPECT_TRUE(answer.addresses.empty());
    }
}

TEST_F(ResolverFixture, RealLocalhostAndTheDefaultLookupErrors) {
    make(nullptr);
    // Replaces the fake lookup that make has set with the default one; the resolver itself stays
    // the same.
    config = tav_host_resolver_init_default_resolution_config();
    EXPECT_EQ(config.max_ttl, 30u);
    // TearDown destroys only the string that host points to at the end, so the one from make has
    // to go before it is replaced.
    tav_string_destroy(host);
    host = tav_string_new_from_c_str(tav_default_allocator(), "localhost");
    Answer answer;
    resolve(&answer);
    ASSERT_EQ(answer.error, 0);
    ASSERT_FALSE(answer.addresses.empty());
    for (const std::string &a : answer.addresses) {
        // Either loopback address is accepted, since the machine's setup decides whether localhost
        // gives IPv4, IPv6 or both.
        EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
    }

    tav_array_list out;
    tav_array_list_init_dynamic(&out, tav_default_allocator(), 4, sizeof(tav_host_address));
    tav_string *empty = tav_string_new_from_c_str(tav_default_allocator(), "");
    EXPECT_EQ(tav_default_dns_resolve(tav_default_allocator(), empty, &out, nullptr), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_DNS_INVALID_NAME);
    tav_string_destroy(empty);
    tav_array_list_clean_up(&out);
}

TEST_F(ResolverFixture, PurgeOfAnUnknownHostCallsBackOnALoopThread) {
    make(nullptr);
    struct Purge {
        Waiter waiter;
        bool done = false;
    } purge;
    tav_host_resolver_purge_host_options options{};
    options.host = host;
    // No request was made for this host, so there is nothing to purge, but the callback still
    // comes and a caller can rely on waiting for it.
    options.on_host_purge_complete_callback = [](void *user_data) {
        auto *p = static_cast<Purge *>(user_data);
        p->waiter.update([&] { p->done = true; });
    };
    options.user_data = &purge;
    ASSERT_EQ(tav_host_resolver_purge_host_cache(resolver, &options), 0);
    // The callback runs on another thread and writes to purge on this stack, so the test must not
    // go on before it is done.
    purge.waiter.wait([&] { return purge.done; });
    // Missing options are refused at once with an error code.
    EXPECT_EQ(tav_host_resolver_purge_host_cache(resolver, nullptr), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

} // namespace
