#include "db_client.h"

#include <stdexcept>

#include "auth/parameter_validation.h"
#include "connection_settings.h"
#include "logger.h"
#include "sql_states.h"

QuarryClient::QuarryClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
    : settings_(settings), credentialsProvider_(std::move(provider)) {
    const ValidationResult region = ValidateBasicRequiredParameters(settings_);
    if (!IsValid(region)) {
        LOG_ERROR("QuarryClient parameter validation failed:", ValidationMessage(region));
        throw std::runtime_error(ValidationMessage(region));
    }
    // The service clients come with the query-service wrapper.
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

QuarryClient::QuarryClient(NoServiceClients, ConnectionSettings& settings,
                           std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
    : settings_(settings), credentialsProvider_(std::move(provider)) {}

QuarryClient::~QuarryClient() { connected_.store(false); }

bool QuarryClient::Isconnected() {
    const bool connected = connected_.load();
    LOG_TRACE("Returning connection status:", connected);
    return connected;
}
