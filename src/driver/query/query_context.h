// QueryContext: the per-query record of a statement.
//
// The statement owns one QueryContext; the service client fills in what the
// service reports (execution identifier, statement type, output location)
// and every result fetcher keeps a reference to it.
//
// Thread safety: a context belongs to one statement and is used under that
// statement's mutex.
#ifndef QUARRY_DRIVER_QUERY_QUERY_CONTEXT_H
#define QUARRY_DRIVER_QUERY_QUERY_CONTEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include <tav/quarry/model/encryption_configuration.h>

struct QueryContext {
    std::string queryText;                         // the text sent (escapes translated)
    std::string queryExecutionId;                  // written by the service client
    std::vector<std::string> executionParameters;  // one SQL literal per marker
    std::string queryType;                         // first keyword of the application's text
    std::string statementType;                     // as the service reports it
    uint64_t parameters = 0;                       // number of parameter markers
    bool executed = false;                         // prepared, executed or catalog result; never cleared
    bool metadataOnly = false;                     // the prepare-time copy: read the shape only
    std::string outputLocation;                    // where the service wrote the result file
    std::string encryptionOption;                  // the result's encryption option name, "" when unset
    Tav::Quarry::Model::EncryptionConfiguration encryptionConfiguration;  // as the service reported it
    std::string nextPageToken;    // where the next page or batch starts; "" at the end
    std::string overrideCatalog;  // used instead of the settings when overrideFlag is set
    std::string overrideSchema;
    bool overrideFlag = false;
    bool resultReused = false;  // the service answered from an earlier result
};

#endif
