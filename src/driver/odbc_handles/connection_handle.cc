#include <tav/core/utils/process_exit.h>

#include "odbc_handles/connection_handle.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "auth/parameter_validation.h"
#include "auth/providers/credentials_provider.h"
#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "logger.h"
#include "metadata_fetcher/metadata_utils.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/escape_sequence.h"
#include "sql_states.h"
#include "string_converter.h"

namespace {

// Integer keys that connecting reads through GetAsInteger; each must hold a
// whole number in range (the 32-bit one, or the narrower one of its key:
// ConnectionSettings::GetAsInteger) before anything is built.
const char* const kIntegerKeys[] = {"RowsToFetchPerBlock",
                                    "MinQueryExecutionPollingInterval",
                                    "MaxQueryExecutionPollingInterval",
                                    "QueryExecutionPollingIntervalMultiplier",
                                    "MaxPollDuration",
                                    "duration",
                                    "ProxyPort",
                                    "ReusedResultMaxAgeInMinutes",
                                    "portico_oidc_timeout",
                                    "ConnectionTimeout",
                                    "RequestTimeout",
                                    "okta_mfa_wait_time",
                                    "StringColumnLength",
                                    "ComplexTypeColumnLength"};

uint64_t AsUnsigned(SQLPOINTER value) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace

Connection::Connection(Environment& environment, int odbcVersion) : environment_(environment) {
    settings_.SetDefaultValues();
    attributes_.SetDefaultValues();
    LOG_INFO("Creating new ODBC Connection handle");
    Driver::instance().RegisterHandle(*this);
    settings_.SetOdbcVersion(static_cast<int64_t>(odbcVersion));
    creationTime_ = std::chrono::steady_clock::now();
}

Connection::~Connection() {
    void* handle = GetHandle();
    try {
        LOG_DEBUG("Destroying ODBC Connection with handle ID: ", handle, " - performing cleanup");
        {
            std::lock_guard<HandleLock> lock(connectionMutex_);
            Driver::instance().UnregisterHandle(*this);
        }
        DeallocateResourcesInternal();
        LOG_INFO("Connection handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during connection destruction: ", e.what(), " - Handle ID: ", handle);
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during connection destruction - Handle ID: ", handle);
    }
}

void Connection::DeallocateSelf() {
    environment_.deallocateConnection(GetHandle());
}

// ---------------------------------------------------------------------------
// Statements and descriptors

void* Connection::allocateStatement() {
    LOG_INFO("Allocating new statement from connection handle");
    {
        std::lock_guard<HandleLock> lock(statementsMutex_);
        if (!OpenForNewHandlesNoLock()) RefuseNewHandle();
    }
    auto statement = std::make_unique<Statement>(*this);
    void* handle = statement->GetHandle();
    Driver::instance().Probe(ReleasePoint::StatementBuilt, GetHandle());
    size_t count = 0;
    {
        std::lock_guard<HandleLock> lock(statementsMutex_);
        // A disconnect may have begun while the statement was built: it took
        // the table before this one enters it, so the statement would outlive
        // the disconnect.
        if (OpenForNewHandlesNoLock()) {
            statements_.emplace(handle, std::move(statement));
            count = statements_.size();
        }
    }
    if (statement) {
        // Never given to the application: no call can be inside it. Destroyed
        // outside the table's mutex, as it frees its implicit descriptors.
        statement.reset();
        RefuseNewHandle();
    }
    // The statement is not touched from here: a disconnect on another thread
    // may have taken the table and destroyed it (no call is inside it).
    Driver::instance().Probe(ReleasePoint::Entered, handle);
    LOG_DEBUG("Statement allocated successfully - Handle ID: ", handle, ", Total active statements: ", count);
    return handle;
}

std::shared_ptr<Descriptor> Connection::allocateDesciptor() {
    auto descriptor = std::make_shared<Descriptor>(*this, settings_, DescriptorAllocation::Explicit);
    {
        // The state is read under the statements mutex, taken before the
        // descriptors mutex as everywhere.
        std::lock_guard<HandleLock> lock(statementsMutex_);
        if (OpenForNewHandlesNoLock()) return EnterDescriptor(descriptor);
    }
    descriptor.reset();
    RefuseNewHandle();
}

bool Connection::OpenForNewHandlesNoLock() const {
    return disconnects_ == 0 && IsConnectedNoLock();
}

void Connection::RefuseNewHandle() {
    // The refusal's one line in the log is the failure line of the dispatch
    // wrapper ("Exception: Connection not open", naming DriverAllocStmt or
    // DriverAllocDesc): a program that allocates while it disconnects may be
    // refused thousands of times a minute.
    THROW_SQL_EXCEPTION("Connection not open", "08003", SQL_ERROR);
}

std::shared_ptr<Descriptor> Connection::allocateImplicitDescriptor() {
    return EnterDescriptor(std::make_shared<Descriptor>(*this, settings_, DescriptorAllocation::Implicit));
}

std::shared_ptr<Descriptor> Connection::EnterDescriptor(std::shared_ptr<Descriptor> descriptor) {
    size_t count = 0;
    {
        std::lock_guard<HandleLock> lock(descriptorsMutex_);
        descriptors_.emplace(descriptor->GetHandle(), descriptor);
        count = descriptors_.size();
    }
    LOG_DEBUG("Descriptor allocated successfully, Total active descriptors: ", count);
    return descriptor;
}

void Connection::deallocateStatement(void* handle) {
    LOG_INFO("Deallocating statement - handle ID: ", handle);
    // A call of another thread still inside the statement ends first.
    size_t remaining = 0;
    if (Driver::instance().ReleaseFromTable(statementsMutex_, statements_, handle, remaining, handleReleases_) ==
        TableRelease::NotHeld) {
        LOG_WARN("Attempted to deallocate non-existent statement handle");
        return;
    }
    LOG_DEBUG("Statement successfully deallocated - Remaining active statements: ", remaining);
}

TableRelease Connection::deallocateDescriptor(void* handle) {
    // The table is one of the descriptor's owners; an implicit descriptor's
    // statement is the other, and releases it as the statement is destroyed
    // (Driver::LetGo). A descriptor no longer in the table is logged by the
    // caller, which knows whether that is a misuse: the application's second
    // free is (Descriptor::DeallocateSelf), a statement's free of an implicit
    // descriptor the application freed before is not.
    size_t remaining = 0;
    const TableRelease result =
        Driver::instance().ReleaseFromTable(descriptorsMutex_, descriptors_, handle, remaining, handleReleases_);
    switch (result) {
        case TableRelease::NotHeld: break;
        case TableRelease::Released:
            LOG_DEBUG("Descriptor released - Descriptors left in the connection's table: ", remaining);
            break;
        case TableRelease::OtherOwnerHolds:
            LOG_DEBUG(
                "Descriptor out of the connection's table, still held by its statement - Descriptors left in "
                "the connection's table: ",
                remaining);
            break;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Connect and disconnect

bool Connection::IsConnectedNoLock() const {
    std::shared_ptr<QuarryClient> client = GetClient();
    return client != nullptr && client->Isconnected();
}

bool Connection::IsConnected() {
    return IsConnectedNoLock();
}

std::shared_ptr<QuarryClient> Connection::GetClient() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

std::shared_ptr<Tav::Auth::TAVCredentialsProvider> Connection::GetCredentialsProvider() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return credentialsProvider_;
}

SQLRETURN Connection::EstablishConnection(ConnectionRequest& request) {
    LOG_INFO("Processing connection establishment request");
    std::lock_guard<HandleLock> lock(connectionMutex_);
    // Statements of this connection still use its client: a second connect
    // must not replace it.
    if (IsConnectedNoLock()) THROW_SQL_EXCEPTION("Connection name in use", "08002", SQL_ERROR);
    // A forked child shares its parent's runtime (threads it does not have,
    // descriptors it shares): it connects nowhere (driver.h, "Fork").
    if (Tav::Utils::ProcessExit::InForkedChild()) THROW_SQL_EXCEPTION(kForkedChildMessage, "HY000", SQL_ERROR);

    {
        ConnectionSettings incoming = BuildConnectionSettingsFromString(request.connectionString);
        settings_.Merge(incoming);
    }
    settings_.UpgradeParameters();
    settingsSecrets_.HoldOnly(SecretValuesOf(settings_));
    LOG_DEBUG("Handling connection workflow validation");

    if (request.kind == ConnectKind::BrowseConnect) {
        if (!HandleBrowseConnectWorkflow(request)) {
            LOG_WARN("Connection workflow validation failed");
            return SQL_NEED_DATA;
        }
    } else if (request.kind == ConnectKind::DriverConnect) {
        if (!HandleDriverConnectWorkflow(request)) {
            LOG_WARN("Connection workflow validation failed");
            return SQL_ERROR;
        }
    }

    MakeConnection();

    if (request.kind == ConnectKind::DriverConnect || request.kind == ConnectKind::BrowseConnect)
        request.outputString = BuildConnectionOutputString(settings_);
    LOG_INFO("Connection establishment completed successfully");
    return SQL_SUCCESS;
}

bool Connection::HandleBrowseConnectWorkflow(ConnectionRequest& request) {
    LOG_TRACE("Processing browse connect workflow");
    if (IsRequiredParametersMissing(settings_)) {
        request.outputString = BuildStringWithMissingParameters(settings_);
        return false;
    }
    LOG_DEBUG("All required parameters present - browse connect successful");
    return true;
}

bool Connection::HandleDriverConnectWorkflow(const ConnectionRequest& request) {
    LOG_TRACE("Processing driver connect workflow");
    const bool prompt = DoPromptDialogBox(request);
    LOG_TRACE("Not supported on non Windows platforms.", prompt);
    return !prompt;
}

bool Connection::DoPromptDialogBox(const ConnectionRequest& request) {
    LOG_TRACE("Inside DoPromptDialogBox");
    switch (request.driverCompletion) {
        case SQL_DRIVER_PROMPT: return true;
        case SQL_DRIVER_NOPROMPT: return false;
        default: return IsRequiredParametersMissing(settings_);
    }
}

void Connection::MakeConnection() {
    const auto start = std::chrono::steady_clock::now();
    for (const char* key : kIntegerKeys) settings_.GetAsInteger(key);

    attributes_.SetAttribute(SQL_ATTR_CURRENT_CATALOG, settings_.GetParameter("Catalog"));

    const ConnectFactories factories = Driver::Overrides().GetConnectFactories();
    // The credentials the provider yields are registered as secrets while the connection holds it.
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider = KeepingSecrets(
        factories.buildProvider ? factories.buildProvider(settings_) : BuildCredentialProvider(settings_));
    Replace(credentialsProvider_, provider);

    std::shared_ptr<QuarryClient> client = factories.buildClient ? factories.buildClient(settings_, provider)
                                                                 : std::make_shared<QuarryClient>(settings_, provider);
    Replace(client_, std::move(client));

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Connection establishment time:", elapsed, "ms");

    unsigned int timeout = 0;
    unsigned int accessMode = 0;
    {
        std::lock_guard<std::mutex> attributesLock(attributes_.GetMutex());
        timeout = attributes_.GetInternalAttribute<unsigned int>(SQL_ATTR_CONNECTION_TIMEOUT);
        accessMode = attributes_.GetInternalAttribute<unsigned int>(SQL_ATTR_ACCESS_MODE);
    }
    LOG_INFO("Connection attributes: Catalog = " + settings_.GetParameter("Catalog") +
             ", Timeout = " + std::to_string(timeout) + ", AccessMode = " + std::to_string(accessMode));
}

void Connection::DeallocateResources() {
    DeallocateResourcesInternal();
    LOG_INFO("Connection resources deallocation completed");
}

void Connection::DeallocateResourcesInternal() {
    const auto lifetime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - creationTime_).count();
    LOG_INFO("Connection closed. Duration: " + std::to_string(lifetime) + " ms.");
    // The statements go first, each once the call another thread may be
    // making on it has ended: that call still reads the settings and the
    // client. Statements free their implicit descriptors while they go,
    // which takes the descriptors mutex. No mutex of this connection is held
    // while a release waits, so the call waited for may take any of them.
    // From here until the settings and the client are gone no statement or
    // descriptor is allocated (08003): one entered in a table after the
    // tables were taken would outlive the disconnect, and read what it
    // empties.
    std::unordered_map<void*, std::unique_ptr<Statement>> statements;
    {
        std::lock_guard<HandleLock> statementsLock(statementsMutex_);
        ++disconnects_;
        ++disconnectsReleasing_;
        statements.swap(statements_);
    }
    // Ends this disconnect's counts however it ends (an exception included).
    struct Reopen {
        Connection& connection;
        bool releasing = true;
        ~Reopen() {
            {
                std::lock_guard<HandleLock> statementsLock(connection.statementsMutex_);
                if (releasing) --connection.disconnectsReleasing_;
                --connection.disconnects_;
            }
            // A disconnect that failed while it released may have been the
            // last one releasing: a disconnect waiting for the emptying then
            // does it itself.
            if (releasing) connection.emptied_.notify_all();
        }
    } reopen{*this};
    Driver& driver = Driver::instance();
    driver.Probe(ReleasePoint::StatementsTaken, GetHandle());
    for (auto& entry : statements) {
        driver.ReleaseHandle(*entry.second);
        entry.second.reset();
    }
    statements.clear();
    std::unordered_map<void*, std::shared_ptr<Descriptor>> descriptors;
    {
        std::lock_guard<HandleLock> descriptorsLock(descriptorsMutex_);
        descriptors.swap(descriptors_);
    }
    // What is left is the explicit descriptors, and the implicit ones of a
    // statement another thread is destroying, which that thread releases
    // unless this one lets it go last.
    for (auto& entry : descriptors) driver.LetGo(*entry.second);
    descriptors.clear();
    // A statement or descriptor that another thread took out of its table is
    // still being destroyed (a statement calls back into this connection as
    // it frees its descriptors): it is gone before the settings and the
    // client are, and before the connection itself.
    driver.WaitForReleases(handleReleases_, GetHandle());
    if (!TakeEmptying(reopen.releasing)) return;
    // Counts the emptying done however it ends, and wakes the disconnects
    // waiting for it.
    struct Emptied {
        Connection& connection;
        ~Emptied() {
            {
                std::lock_guard<HandleLock> statementsLock(connection.statementsMutex_);
                connection.emptying_ = false;
                ++connection.emptyings_;
            }
            connection.emptied_.notify_all();
        }
    } emptied{*this};
    std::lock_guard<HandleLock> lock(connectionMutex_);
    settings_.ClearParameters();
    settingsSecrets_.Clear();
    Replace(client_, std::shared_ptr<QuarryClient>());
    Replace(credentialsProvider_, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>());
    LOG_DEBUG("Internal resource cleanup completed");
}

bool Connection::TakeEmptying(bool& releasing) {
    std::unique_lock<HandleLock> statementsLock(statementsMutex_);
    releasing = false;
    --disconnectsReleasing_;
    // Another disconnect still releases the statements it took, whose calls
    // read the settings and the client: the last one to get here empties
    // them, and this one returns only once that is done. A third disconnect
    // may begin meanwhile: it counts among those releasing, and the last is
    // then that one. One that finds the emptying under way waits for it as
    // well. A disconnect alone (the connection's destruction is always
    // alone: no call is inside the connection any more) never waits.
    const uint64_t seen = emptyings_;
    const auto last = [this] { return disconnectsReleasing_ == 0 && !emptying_; };
    if (!last()) {
        statementsLock.unlock();
        LOG_DEBUG(
            "Another disconnect of this connection is still releasing; waiting until it has emptied the connection");
        // The disconnect waited for waits for the calls inside its
        // statements: like a release, this waits under no handle lock.
        CheckNoHandleLockHeld("Connection::TakeEmptying");
        Driver::instance().Probe(ReleasePoint::OtherDisconnectReleasing, GetHandle());
        statementsLock.lock();
        emptied_.wait(statementsLock, [&] { return emptyings_ != seen || last(); });
        // Emptied by another: done. Otherwise the last one releasing failed
        // (an exception) and left the emptying to this one.
        if (emptyings_ != seen) return false;
    }
    emptying_ = true;
    return true;
}

// ---------------------------------------------------------------------------
// Attributes, information and native SQL

SQLRETURN Connection::SetConAttributes(int attribute, SQLPOINTER value, int stringLength, bool wide) {
    std::lock_guard<HandleLock> lock(connectionMutex_);
    const uint64_t number = AsUnsigned(value);
    switch (attribute) {
        case SQL_ATTR_ASYNC_ENABLE:
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_CURSOR_TYPE:
            if (number != SQL_CURSOR_FORWARD_ONLY) {
                THROW_SQL_EXCEPTION(OPTION_VALUES_CHANGED_MESSAGE_, OPTION_VALUES_CHANGED_CODE_, SQL_SUCCESS_WITH_INFO);
            }
            return SQL_SUCCESS;
        case SQL_ATTR_ACCESS_MODE:
        case SQL_ATTR_TXN_ISOLATION:
        case SQL_ATTR_CONNECTION_TIMEOUT:
        case SQL_ATTR_METADATA_ID:
            attributes_.SetAttribute(attribute, static_cast<unsigned int>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_AUTOCOMMIT: return SQL_SUCCESS;
        case SQL_ATTR_LOGIN_TIMEOUT:
        case SQL_ATTR_PACKET_SIZE:
            if (IsConnectedNoLock()) return SQL_ERROR;
            attributes_.SetAttribute(attribute, static_cast<unsigned int>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_CURRENT_CATALOG: {
            const std::string catalog = ApplicationText(value, stringLength, wide, "catalog name");
            attributes_.SetAttribute(attribute, catalog);
            settings_.SetParameter("Catalog", catalog);
            return SQL_SUCCESS;
        }
        case SQL_ATTR_ODBC_CURSORS:
            if (IsConnectedNoLock()) return SQL_ERROR;
            attributes_.SetAttribute(attribute, static_cast<unsigned long>(number));
            return SQL_SUCCESS;
        case SQL_ATTR_QUIET_MODE: attributes_.SetAttribute(attribute, value); return SQL_SUCCESS;
        case SQL_ATTR_ANSI_APP:
            attributes_.SetAttribute(attribute, static_cast<int>(static_cast<uint32_t>(number)));
            return SQL_SUCCESS;
        default:
            LOG_WARN("Unsupported connection attribute requested: ", attribute, " - Operation failed");
            return SQL_ERROR;
    }
}

void Connection::GetConAttributes(GetOdbcAttributeRequest& request) {
    std::lock_guard<HandleLock> lock(connectionMutex_);
    if (request.attribute == SQL_ATTR_CONNECTION_DEAD) {
        request.value = static_cast<unsigned int>(IsConnectedNoLock() ? SQL_CD_FALSE : SQL_CD_TRUE);
        return;
    }
    request.value = attributes_.GetAttributeVariant(request.attribute);
}

SQLRETURN Connection::RetrieveInformation(GetGeneralInfoRequest& request) {
    std::lock_guard<HandleLock> lock(connectionMutex_);
    // The answers live with the driver information tables.
    return PassDriverAndDataSourceInfoToUser(request, settings_);
}

std::string Connection::GetNativeSql(const std::string& query) {
    LOG_TRACE("Processing native SQL conversion for query");
    std::lock_guard<HandleLock> lock(connectionMutex_);
    const std::string escaped = GetEscapedQuery(query, true).first;
    LOG_DEBUG("Original: ", query, ", Escaped: ", escaped);
    return escaped;
}
