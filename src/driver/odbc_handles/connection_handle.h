// Connection: the ODBC connection handle.
//
// An environment creates and owns it. It holds the connection settings and
// the connection attributes, and owns what a live connection needs: a share
// of the SDK, the credentials provider and the query-service client, with the
// statements and descriptors allocated from it. Its operations are the bodies
// of SQLConnect / SQLDriverConnect / SQLBrowseConnect (EstablishConnection),
// SQLDisconnect (DeallocateResources), SQLSetConnectAttr, SQLGetConnectAttr,
// SQLGetInfo and SQLNativeSql, and the allocation and release of statements
// and descriptors.
//
// Failures are thrown as SqlException (or another standard exception, which
// the dispatch wrapper reports as "HY000"); a few refusals return SQL_ERROR
// without a diagnostic record, as noted per operation.
//
// Locks, in order: the connection mutex (whole connect, the emptying at the
// end of a disconnect or destruction, attribute access, SQLGetInfo,
// SQLNativeSql), then one at a time the settings mutex, the attribute store
// mutex, the client mutex or the registry mutex. The statements mutex, never
// held with the connection mutex: an allocation holds it across its check
// that the connection is open (which takes the client mutex) and its entry
// in a table (an explicit descriptor's takes the descriptors mutex), so it
// comes before the descriptors mutex and the client mutex. The client mutex
// guards the client and the provider
// for a copy or an exchange, and a client or provider let go is released
// after it: a mutex of this connection's own, where std::atomic_load and
// std::atomic_store on a shared_ptr take one of a pool in the C++ library
// shared with every such operation in the process, which a thread of the
// parent may hold at a fork (a forked child connects and frees
// connections: driver.h, "Fork").
// Statement and descriptor allocation do not take the connection mutex. A
// statement or descriptor is destroyed after it has left its table, outside
// the table's mutex, once no other thread's call is inside it
// (Driver::ReleaseHandle); a statement's implicit descriptor once its
// statement has let it go too (Driver::LetGo); disconnecting releases the
// statements, and waits for those another thread is still destroying,
// before it empties the settings they read. No release waits while the
// connection mutex or a table mutex is held (see driver.h): a statement
// call may take its connection's mutex.
//
// A statement or descriptor is allocated only on an open connection: one
// that is connected and that no thread is disconnecting (the count of
// disconnects in progress, under the statements mutex, from the moment a
// disconnect takes the statement table until its settings and client are
// gone); otherwise the allocation answers "08003". So no statement outlives
// its connection's disconnect, and every statement call reads settings and a
// client that stay whole until the statement is released. The handle calls
// that can overlap a disconnect (SQLDisconnect, or SQLFreeHandle of the
// connection) on another thread, and what they answer:
// - SQLAllocHandle of a statement or descriptor: SQL_SUCCESS before the
//   disconnect takes the tables (the disconnect then frees the new handle
//   with the others), "08003" from then on.
// - A call on a statement or an explicit descriptor of the connection (an
//   execution, a fetch, a catalog call, SQLGetData, attributes, ...): one
//   already inside runs to its end with the settings and the client it
//   started with, and the disconnect waits for it; one that starts after the
//   disconnect released the handle answers SQL_INVALID_HANDLE.
// - SQLFreeHandle of such a statement or descriptor: frees it, or finds it
//   taken by the disconnect (SQL_INVALID_HANDLE once released).
// - SQLConnect, SQLDriverConnect, SQLBrowseConnect: "08002" while the client
//   is still there (the disconnects have not emptied the connection yet);
//   otherwise the connect runs whole before or after the emptying (the
//   connection mutex), so which of the two takes effect last is not defined;
//   allocations stay refused until every disconnect has returned.
// - SQLGetInfo, SQLGetConnectAttr, SQLSetConnectAttr, SQLNativeSql: run whole
//   before or after the emptying (the connection mutex); SQL_ATTR_CONNECTION_DEAD
//   reads the state at that moment.
// - A second SQLDisconnect: runs beside the first, each releasing the
//   statements it took; the last of them to have released its own empties
//   the settings and the client, and the others wait for that emptying
//   (TakeEmptying), holding no mutex of the connection, before they return.
//   So every SQLDisconnect returns with the connection empty and not
//   connected, and a connect after any of them has returned succeeds (unless
//   a connect on a third thread came first). A third disconnect that begins
//   meanwhile counts among those releasing: the emptying waits for it too.
//   All succeed.
#ifndef QUARRY_DRIVER_ODBC_HANDLES_CONNECTION_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_CONNECTION_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/auth.h"
#include "connection_settings.h"
#include "odbc_handle.h"
#include "odbc_handles/odbc_attributes.h"
#include "odbc_requests.h"
#include "secret_registry.h"
#include "tav_sdk_init.h"

class Environment;
class Statement;
class Descriptor;
class QuarryClient;

// The refusal of a connect in a child forked after the driver's first call
// ("HY000").
inline constexpr char kForkedChildMessage[] =
    "This process was forked after it had used the driver: a forked child cannot connect (connect in the parent, "
    "or start a new program in the child)";

class Connection : public OdbcHandle {
public:
    // Takes a share of the SDK, fills the settings and attribute defaults,
    // registers the handle and records the application's ODBC version.
    Connection(Environment& environment, int odbcVersion);
    // Unregisters, then releases everything as a disconnect does. Never throws.
    ~Connection() override;

    // Asks the environment to destroy this connection; touches nothing after.
    // The free's INFO line is its caller's (api::DriverFreeHandles).
    void DeallocateSelf() override;

    // A new statement entered in the statement table: its handle value, read
    // before the entry (once the table's mutex is let go, a disconnect on
    // another thread may destroy the statement with the others).
    void* allocateStatement();
    // A descriptor the application allocates, entered in the descriptor
    // table.
    std::shared_ptr<Descriptor> allocateDesciptor();
    // One of a statement's four implicit descriptors, entered in the
    // descriptor table; the statement is its other owner (Driver::LetGo).
    std::shared_ptr<Descriptor> allocateImplicitDescriptor();
    // Unknown handles only log a warning.
    void deallocateStatement(void* handle);
    // Takes the descriptor out of the table and lets the table's share go
    // (Driver::ReleaseFromTable): Released for an explicit descriptor,
    // OtherOwnerHolds for an implicit one, which stays registered, and in use
    // by its statement, until the statement is destroyed; NotHeld, with
    // nothing logged here, when the table holds it no more (the caller says
    // whether that is a misuse). An implicit descriptor comes back Released
    // only from a race between threads: the application frees it on one
    // while its statement is destroyed on another, which lets it go between
    // this call's taking it out of the table and letting it go.
    TableRelease deallocateDescriptor(void* handle);

    // One body for the three connect calls (ConnectKind). Returns
    // SQL_SUCCESS, SQL_NEED_DATA (browse-connect with required keys missing;
    // output string = completion string) or SQL_ERROR without a record
    // (driver-connect that would need a dialog). Throws "08002" "Connection
    // name in use" when already connected, the parser's std::runtime_error
    // for a malformed string (settings untouched), std::invalid_argument for
    // an integer key that is not a whole number in range, and whatever the
    // provider factory or the client throw ("28000" for a failed check).
    SQLRETURN EstablishConnection(ConnectionRequest& request);

    // SQLDisconnect: drops the statements and descriptors (waiting for the
    // calls inside them and for those another thread is destroying), then
    // the settings keys, client and provider, or waits until another
    // disconnect running beside it has dropped them. Returns with the
    // connection empty. Succeeds in any state.
    void DeallocateResources();

    // SQLSetConnectAttr. SQL_SUCCESS; SQL_ERROR without a record for an
    // unsupported identifier or a change that is not allowed while
    // connected; throws "01S02" "Option value changed" (SQL_SUCCESS_WITH_INFO)
    // for a cursor type other than forward-only.
    SQLRETURN SetConAttributes(int attribute, SQLPOINTER value, int stringLength, bool wide);
    // SQLGetConnectAttr: fills request.value with the stored value and type
    // tag; throws "HY092" for an identifier that was never stored.
    void GetConAttributes(GetOdbcAttributeRequest& request);
    // SQLGetInfo: the driver-information answers over this connection's
    // settings.
    SQLRETURN RetrieveInformation(GetGeneralInfoRequest& request);
    // SQLNativeSql: the text with ODBC escape processing applied.
    std::string GetNativeSql(const std::string& query);

    // True when a client exists and reports itself connected.
    bool IsConnected();

    ConnectionSettings& GetConnectionSettings() { return settings_; }
    ConnectionAttributes& GetAttributes() { return attributes_; }
    // The environment the connection was allocated from (fixed for its life).
    Environment& GetEnvironment() { return environment_; }
    // The current client and provider (empty before a successful connect and
    // after a disconnect). Holders keep them alive.
    std::shared_ptr<QuarryClient> GetClient() const;
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> GetCredentialsProvider() const;

private:
    void MakeConnection();
    void DeallocateResourcesInternal();
    bool IsConnectedNoLock() const;
    // Connected, and no disconnect in progress. The statements mutex is held.
    bool OpenForNewHandlesNoLock() const;
    // Throws "08003" "Connection not open" for a refused allocation; logs
    // nothing itself.
    [[noreturn]] static void RefuseNewHandle();
    // A disconnect that has released what it took: true when it is the one
    // to empty the settings and the client (the last one releasing, or the
    // one that takes the emptying over from a last one that failed); false
    // once another has emptied them, which it waits for under no lock.
    // Clears `releasing` (the disconnect's own mark) as it stops counting
    // among those releasing.
    bool TakeEmptying(bool& releasing);
    bool HandleBrowseConnectWorkflow(ConnectionRequest& request);
    bool HandleDriverConnectWorkflow(const ConnectionRequest& request);
    bool DoPromptDialogBox(const ConnectionRequest& request);
    // Enters a new descriptor in the descriptor table.
    std::shared_ptr<Descriptor> EnterDescriptor(std::shared_ptr<Descriptor> descriptor);

    std::chrono::steady_clock::time_point creationTime_;
    TavSdkInitializer sdkInitializer_;
    ConnectionSettings settings_;
    // The settings' secret keys (SecretValuesOf), registered from the merge of a connect's keys until
    // the settings are emptied, so that no record or log line shows them (secret_registry.h); a
    // failed connect's record included, made after the connect has returned.
    SecretHold settingsSecrets_;
    ConnectionAttributes attributes_;
    Environment& environment_;
    // Exchanges `slot` (client_ or credentialsProvider_) with `value` under
    // the client mutex; what it held is released after the mutex.
    template <typename T>
    void Replace(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lock(clientMutex_);
        slot.swap(value);
    }

    // Guarded by clientMutex_ (a leaf).
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> credentialsProvider_;
    std::shared_ptr<QuarryClient> client_;
    mutable std::mutex clientMutex_;
    HandleLock connectionMutex_;
    HandleLock descriptorsMutex_;
    std::unordered_map<void*, std::shared_ptr<Descriptor>> descriptors_;
    HandleLock statementsMutex_;
    std::unordered_map<void*, std::unique_ptr<Statement>> statements_;
    // Disconnects in progress (guarded by statementsMutex_): while not zero,
    // no statement or descriptor is allocated. Of them, those still releasing
    // the statements and descriptors they took: the one that brings this to
    // zero empties the settings and the client (emptying_ meanwhile), while
    // allocations are still refused, and counts the emptying in emptyings_;
    // the others wait on emptied_ for that count to move (TakeEmptying).
    int disconnects_ = 0;
    int disconnectsReleasing_ = 0;
    bool emptying_ = false;
    uint64_t emptyings_ = 0;
    std::condition_variable_any emptied_;
    // Statements and descriptors that deallocateStatement or
    // deallocateDescriptor has taken out of their table and is destroying.
    ReleasesInProgress handleReleases_;
};

#endif
