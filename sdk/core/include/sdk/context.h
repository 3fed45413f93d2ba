#pragma once
// The objects the exported interface hands out and the base of every
// analysis context, with the process-wide count of live contexts.
namespace sdk {

// What VYN_release destroys: contexts and images. Handed out as void*
// pointing at this base.
class Releasable {
public:
    Releasable() = default;
    Releasable(const Releasable&) = delete;
    Releasable& operator=(const Releasable&) = delete;
    virtual ~Releasable() = default;
};

// The base of every context. Its constructor counts the context before a
// derived constructor can fail, its destructor uncounts it; each context owns
// its drivers, results and mutex.
class ContextBase : public Releasable {
public:
    ContextBase();
    ~ContextBase() override;

    // Names the networks the context runs; owned by the context.
    virtual const char* describe() = 0;
    // Bit 0 (value 1) grey input, bit 1 (value 2) BGR input: the OR of the
    // drivers' answers.
    virtual int color_spaces() = 0;
};

// Counts a context for live_contexts while it exists: the contexts that are
// not ContextBase (they have no description) hold one as a member, so that
// VYN_shutdown waits for them too.
class LiveContextToken {
public:
    LiveContextToken();
    LiveContextToken(const LiveContextToken&) = delete;
    LiveContextToken& operator=(const LiveContextToken&) = delete;
    ~LiveContextToken();
};

// Contexts that exist now, makers' contexts under construction included.
int live_contexts();

// Ends the SDK's use while no context is alive (VYN_shutdown); returns
// whether it did.
bool shutdown();

}  // namespace sdk
