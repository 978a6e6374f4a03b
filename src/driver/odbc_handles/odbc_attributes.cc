/*
 * Holds the copying, the self-locking lookup and the failure paths of the attribute store, and the
 * connection defaults. Both ways of reading, GetAttributeVariant here and the header's
 * GetInternalAttribute, report an unknown identifier through the same helper. The C type a value
 * is written with is the type a typed read must ask for.
 */
#include "odbc_handles/odbc_attributes.h"

#include <sql.h>
#include <sqlext.h>

#include "logger.h"
#include "sql_states.h"

OdbcAttributes::OdbcAttributes() {
    attributes_.max_load_factor(1.0f);
}

OdbcAttributes::OdbcAttributes(const OdbcAttributes& other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    attributes_.max_load_factor(other.attributes_.max_load_factor());
    attributes_ = other.attributes_;
}

OdbcAttributes& OdbcAttributes::operator=(const OdbcAttributes& other) {
    // Without this test the lock below would be given the same non-recursive mutex twice.
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    attributes_.max_load_factor(other.attributes_.max_load_factor());
    attributes_ = other.attributes_;
    // Replacing the whole map counts as one change, in this store's own counter and still under
    // its lock.
    NoteChange();
    return *this;
}

OdbcAttributes::~OdbcAttributes() = default;

AttributeValue OdbcAttributes::GetAttributeVariant(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attributes_.find(id);
    if (it == attributes_.end()) ThrowUnknownIdentifier();
    return it->second;
}

void OdbcAttributes::ThrowUnknownIdentifier() {
    THROW_SQL_EXCEPTION(INVALID_ATTRIBUTE_OPTION_MESSAGE_, INVALID_ATTRIBUTE_OPTION_CODE_, SQL_ERROR);
}

// Reached even when the value would fit: SQL_ATTR_ACCESS_MODE, stored below as unsigned int, can
// not be read as unsigned long.
void OdbcAttributes::ThrowWrongType() {
    THROW_SQL_EXCEPTION("Couldn't extract the attribute with requested type.", "HY000", SQL_ERROR);
}

void ConnectionAttributes::SetDefaultValues() {
    SetAttribute(SQL_ATTR_ASYNC_ENABLE, static_cast<unsigned long>(SQL_ASYNC_ENABLE_OFF));
    SetAttribute(SQL_ATTR_ACCESS_MODE, static_cast<unsigned int>(SQL_MODE_READ_WRITE));
    SetAttribute(SQL_ATTR_AUTOCOMMIT, static_cast<unsigned int>(SQL_AUTOCOMMIT_ON));
    SetAttribute(SQL_ATTR_LOGIN_TIMEOUT, static_cast<unsigned int>(0));
    SetAttribute(SQL_ATTR_TXN_ISOLATION, static_cast<unsigned int>(SQL_TXN_READ_UNCOMMITTED));
    SetAttribute(SQL_ATTR_CURRENT_CATALOG, std::string());
    SetAttribute(SQL_ATTR_ODBC_CURSORS, static_cast<unsigned long>(SQL_CUR_USE_DRIVER));
    // The cast selects SetAttribute's pointer branch; a bare nullptr has the type std::nullptr_t,
    // which std::is_pointer_v does not count as a pointer.
    SetAttribute(SQL_ATTR_QUIET_MODE, static_cast<void*>(nullptr));
    SetAttribute(SQL_ATTR_PACKET_SIZE, static_cast<unsigned int>(0));
    SetAttribute(SQL_ATTR_CONNECTION_TIMEOUT, static_cast<unsigned int>(0));
    SetAttribute(SQL_ATTR_ANSI_APP, static_cast<int>(0));
    SetAttribute(SQL_ATTR_AUTO_IPD, static_cast<unsigned int>(SQL_TRUE));
    SetAttribute(SQL_ATTR_METADATA_ID, static_cast<unsigned int>(SQL_FALSE));
}
