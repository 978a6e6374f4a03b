// The one list of SQLGetInfo information types the driver answers.
//
// Each entry is X(information type, answer). The list a type stands in fixes
// the width of its answer: 16-bit unsigned, 16-bit signed, 32-bit unsigned,
// 32-bit signed or text. The membership sets of driver_constants.h and the
// answers of PassDriverAndDataSourceInfoToUser (metadata_utils.h) are both
// expanded from these lists, so a type and its answer are written once.
//
// Answers of the text list are tokens that the expanding unit defines:
//   TEXT(constant)  a fixed text of driver_constants.h
//   SETTING(key)    the connection setting of that key (empty when unset)
//   DBMS_VERSION    the version text made from the engine version
//   UNANSWERED      a member of the set without an answer: SQL_ERROR
//
// Include after <sqlext.h> (driver_constants.h does both).
#ifndef QUARRY_DRIVER_METADATA_FETCHER_INFO_TYPE_LIST_H
#define QUARRY_DRIVER_METADATA_FETCHER_INFO_TYPE_LIST_H

// Information types of ODBC 3.80 that the driver manager's headers here lack.
#ifndef SQL_CONVERT_GUID
#define SQL_CONVERT_GUID 173
#endif
#ifndef SQL_CVT_GUID
// One bit, bit 24, of the masks that answer the SQL_CONVERT_* types. The SQL_CONVERT_GUID answer
// below, 0x1E00F01, has it set: 0x1E00F01 & 0x1000000 is 0x1000000. The SQL_CONVERT_VARCHAR
// answer, 0xA2F99D, is smaller than 0x1000000 and so has it clear. The lists write their masks as
// plain hexadecimal numbers, so changing this definition changes no answer; to report or withdraw
// a conversion, edit the mask in the entry itself.
#define SQL_CVT_GUID 0x01000000L
#endif
#ifndef SQL_ASYNC_DBC_FUNCTIONS
// Each guard tests a single name, so a header that already defines some of these types keeps its
// own definitions and only the others are added. An application sends the number and not the name,
// so the value has to be the one the ODBC standard gives. A definition alone makes no answer: a
// type is answered once it has an entry in one of the lists below, and that list must have the
// width ODBC sets for the type, since the application supplies a buffer of that size.
#define SQL_ASYNC_DBC_FUNCTIONS 10023
#endif
#ifndef SQL_DRIVER_AWARE_POOLING_SUPPORTED
// Must be an integer constant, because the 32-bit unsigned list turns it into a case label. Its
// entry there has the answer 0. A request for 10024 goes through
// PassDriverAndDataSourceUIntInfoToUser to FindNumber<uint32_t>, which sets 0 and returns true, so
// the application gets SQL_SUCCESS with a zero value. That differs from having no entry, where the
// request ends in SQL_ERROR and no value is set. Removing an entry is therefore not the same as
// answering 0.
#define SQL_DRIVER_AWARE_POOLING_SUPPORTED 10024
#endif
#ifndef SQL_ASYNC_NOTIFICATION
// Answered from the 32-bit unsigned list with 0, like the type above. When an entry is added
// below, its number must be new to that list, as two equal numbers become duplicate case labels.
// The compiler does not notice a type placed in two different lists, because each list has its own
// switch, and then the order of the tests in PassDriverAndDataSourceInfoToUser decides the width.
// Moving an entry to another list changes how many bytes the application receives, even when the
// number stays the same.
#define SQL_ASYNC_NOTIFICATION 10025
#endif

// Answered as a 16-bit signed integer.
#define QUARRY_INFO_SMALLINT_LIST(X)                  \
    X(SQL_ODBC_SQL_CONFORMANCE, 1) /* SQL_OSC_CORE */ \
    X(SQL_ODBC_API_CONFORMANCE, 2) /* SQL_OAC_LEVEL2 */

// Answered as a 32-bit signed integer.
#define QUARRY_INFO_INTEGER_LIST(X)                       \
    X(SQL_LOCK_TYPES, 2)      /* SQL_LCK_EXCLUSIVE */     \
    X(SQL_FETCH_DIRECTION, 1) /* SQL_FD_FETCH_NEXT */     \
    X(SQL_POSITIONED_STATEMENTS, 0)                       \
    X(SQL_SCROLL_CONCURRENCY, 1) /* SQL_SCCO_READ_ONLY */ \
    X(SQL_STATIC_SENSITIVITY, 3) /* SQL_SS_ADDITIONS | SQL_SS_DELETIONS */

// Answered as text.
#define QUARRY_INFO_STRING_LIST(X)                                  \
    X(SQL_ACCESSIBLE_PROCEDURES, TEXT(SQL_INFO_SUPPORTED))          \
    X(SQL_ACCESSIBLE_TABLES, TEXT(SQL_INFO_SUPPORTED))              \
    X(SQL_CATALOG_TERM, TEXT(SQL_INFO_CATALOG))                     \
    X(SQL_COLLATION_SEQ, TEXT(DEFAULT_CHARACTER_SET))               \
    X(SQL_DATA_SOURCE_READ_ONLY, TEXT(SQL_INFO_SUPPORTED))          \
    X(SQL_DESCRIBE_PARAMETER, TEXT(SQL_INFO_NOT_SUPPORTED))         \
    X(SQL_MULT_RESULT_SETS, TEXT(SQL_INFO_NOT_SUPPORTED))           \
    X(SQL_MULTIPLE_ACTIVE_TXN, TEXT(SQL_INFO_NOT_SUPPORTED))        \
    X(SQL_NEED_LONG_DATA_LEN, TEXT(SQL_INFO_NOT_SUPPORTED))         \
    X(SQL_SCHEMA_TERM, TEXT(SQL_INFO_SCHEMA))                       \
    X(SQL_TABLE_TERM, TEXT(SQL_INFO_TABLE))                         \
    X(SQL_MAX_ROW_SIZE_INCLUDES_LONG, TEXT(SQL_INFO_NOT_SUPPORTED)) \
    X(SQL_DATABASE_NAME, SETTING("Catalog"))                        \
    X(SQL_DBMS_NAME, TEXT(SQL_INFO_DB_NAME))                        \
    X(SQL_DBMS_VER, DBMS_VERSION)                                   \
    X(SQL_CATALOG_NAME, TEXT(SQL_INFO_SUPPORTED))                   \
    X(SQL_CATALOG_NAME_SEPARATOR, TEXT(CATALOG_SEPARATOR))          \
    X(SQL_COLUMN_ALIAS, TEXT(SQL_INFO_SUPPORTED))                   \
    X(SQL_EXPRESSIONS_IN_ORDERBY, TEXT(SQL_INFO_SUPPORTED))         \
    X(SQL_IDENTIFIER_QUOTE_CHAR, TEXT(IDENTIFIER_QUOTE_CHAR))       \
    X(SQL_INTEGRITY, TEXT(SQL_INFO_NOT_SUPPORTED))                  \
    X(SQL_LIKE_ESCAPE_CLAUSE, TEXT(SQL_INFO_SUPPORTED))             \
    X(SQL_ORDER_BY_COLUMNS_IN_SELECT, TEXT(SQL_INFO_SUPPORTED))     \
    X(SQL_OUTER_JOINS, TEXT(SQL_INFO_SUPPORTED))                    \
    X(SQL_PROCEDURES, TEXT(SQL_INFO_NOT_SUPPORTED))                 \
    X(SQL_DATA_SOURCE_NAME, SETTING("DSN"))                         \
    X(SQL_DRIVER_NAME, TEXT(DRIVER_NAME))                           \
    X(SQL_DRIVER_ODBC_VER, TEXT(ODBC_VERSION_SUPPORT))              \
    X(SQL_DRIVER_VER, TEXT(DRIVER_VERSION))                         \
    X(SQL_ODBC_VER, UNANSWERED) /* the driver manager answers it */ \
    X(SQL_ROW_UPDATES, TEXT(SQL_INFO_NOT_SUPPORTED))                \
    X(SQL_SEARCH_PATTERN_ESCAPE, TEXT(ESCAPE_SEARCH_CHAR))          \
    X(SQL_SERVER_NAME, TEXT(SQL_INFO_DB_NAME))                      \
    X(SQL_PROCEDURE_TERM, TEXT(EMPTY_INFO_TEXT))                    \
    X(SQL_USER_NAME, TEXT(EMPTY_INFO_TEXT))                         \
    X(SQL_KEYWORDS, TEXT(EMPTY_INFO_TEXT))                          \
    X(SQL_SPECIAL_CHARACTERS, TEXT(EMPTY_INFO_TEXT))

// Answered as a 16-bit unsigned integer. A limit of 0 means no known limit.
#define QUARRY_INFO_USMALLINT_LIST(X)                                        \
    X(SQL_MAX_SCHEMA_NAME_LEN, 256)                                          \
    X(SQL_MAX_IDENTIFIER_LEN, 255)                                           \
    X(SQL_CATALOG_LOCATION, 1)         /* SQL_CL_START */                    \
    X(SQL_GROUP_BY, 2)                 /* SQL_GB_GROUP_BY_CONTAINS_SELECT */ \
    X(SQL_IDENTIFIER_CASE, 4)          /* SQL_IC_MIXED */                    \
    X(SQL_QUOTED_IDENTIFIER_CASE, 3)   /* SQL_IC_SENSITIVE */                \
    X(SQL_CONCAT_NULL_BEHAVIOR, 0)     /* SQL_CB_NULL */                     \
    X(SQL_CURSOR_COMMIT_BEHAVIOR, 1)   /* SQL_CB_CLOSE */                    \
    X(SQL_CURSOR_ROLLBACK_BEHAVIOR, 1) /* SQL_CB_CLOSE */                    \
    X(SQL_NULL_COLLATION, 1)           /* SQL_NC_LOW */                      \
    X(SQL_TXN_CAPABLE, 0)              /* SQL_TC_NONE */                     \
    X(SQL_FILE_USAGE, 0)               /* SQL_FILE_NOT_SUPPORTED */          \
    X(SQL_MAX_CATALOG_NAME_LEN, 0)                                           \
    X(SQL_MAX_COLUMN_NAME_LEN, 0)                                            \
    X(SQL_MAX_COLUMNS_IN_GROUP_BY, 0)                                        \
    X(SQL_MAX_COLUMNS_IN_INDEX, 0)                                           \
    X(SQL_MAX_COLUMNS_IN_ORDER_BY, 0)                                        \
    X(SQL_MAX_COLUMNS_IN_SELECT, 0)                                          \
    X(SQL_MAX_COLUMNS_IN_TABLE, 0)                                           \
    X(SQL_MAX_CONCURRENT_ACTIVITIES, 0)                                      \
    X(SQL_MAX_CURSOR_NAME_LEN, 0)                                            \
    X(SQL_MAX_DRIVER_CONNECTIONS, 0)                                         \
    X(SQL_MAX_PROCEDURE_NAME_LEN, 0)                                         \
    X(SQL_MAX_TABLE_NAME_LEN, 0)                                             \
    X(SQL_MAX_TABLES_IN_SELECT, 0)                                           \
    X(SQL_MAX_USER_NAME_LEN, 0)                                              \
    X(SQL_NON_NULLABLE_COLUMNS, 0) /* SQL_NNC_NULL */                        \
    X(SQL_ACTIVE_ENVIRONMENTS, 0)                                            \
    X(SQL_CORRELATION_NAME, 2) /* SQL_CN_ANY */

// Answered as a 32-bit unsigned integer; bit masks in hexadecimal.
#define QUARRY_INFO_UINTEGER_LIST(X)                                     \
    X(SQL_MAX_BINARY_LITERAL_LEN, 32767)                                 \
    X(SQL_CONVERT_BIGINT, 0x80719C)                                      \
    X(SQL_CONVERT_INTEGER, 0x80719C)                                     \
    X(SQL_CONVERT_SMALLINT, 0x80719C)                                    \
    X(SQL_CONVERT_TINYINT, 0x80719C)                                     \
    X(SQL_CONVERT_DECIMAL, 0x80719C)                                     \
    X(SQL_CONVERT_DOUBLE, 0x80719C)                                      \
    X(SQL_CONVERT_BIT, 0x80719C)                                         \
    X(SQL_MAX_CHAR_LITERAL_LEN, 0)                                       \
    X(SQL_MAX_STATEMENT_LEN, 0)                                          \
    X(SQL_MAX_INDEX_SIZE, 0)                                             \
    X(SQL_MAX_ROW_SIZE, 0)                                               \
    X(SQL_CONVERT_INTERVAL_YEAR_MONTH, 0)                                \
    X(SQL_CONVERT_INTERVAL_DAY_TIME, 0)                                  \
    X(SQL_CONVERT_TIME, 0)                                               \
    X(SQL_CONVERT_REAL, 0)                                               \
    X(SQL_CONVERT_NUMERIC, 0)                                            \
    X(SQL_CONVERT_BINARY, 0)                                             \
    X(SQL_CONVERT_FLOAT, 0)                                              \
    X(SQL_CONVERT_LONGVARCHAR, 0)                                        \
    X(SQL_CONVERT_LONGVARBINARY, 0)                                      \
    X(SQL_SYSTEM_FUNCTIONS, 0)                                           \
    X(SQL_TIMEDATE_ADD_INTERVALS, 0)                                     \
    X(SQL_TIMEDATE_DIFF_INTERVALS, 0)                                    \
    X(SQL_CREATE_ASSERTION, 0)                                           \
    X(SQL_CREATE_CHARACTER_SET, 0)                                       \
    X(SQL_CREATE_COLLATION, 0)                                           \
    X(SQL_CREATE_DOMAIN, 0)                                              \
    X(SQL_CREATE_TRANSLATION, 0)                                         \
    X(SQL_CREATE_VIEW, 0)                                                \
    X(SQL_DDL_INDEX, 0)                                                  \
    X(SQL_DROP_ASSERTION, 0)                                             \
    X(SQL_DROP_CHARACTER_SET, 0)                                         \
    X(SQL_DROP_COLLATION, 0)                                             \
    X(SQL_DROP_DOMAIN, 0)                                                \
    X(SQL_DROP_TRANSLATION, 0)                                           \
    X(SQL_DROP_VIEW, 0)                                                  \
    X(SQL_ALTER_DOMAIN, 0)                                               \
    X(SQL_BOOKMARK_PERSISTENCE, 0)                                       \
    X(SQL_BATCH_ROW_COUNT, 0)                                            \
    X(SQL_BATCH_SUPPORT, 0)                                              \
    X(SQL_DYNAMIC_CURSOR_ATTRIBUTES1, 0)                                 \
    X(SQL_DYNAMIC_CURSOR_ATTRIBUTES2, 0)                                 \
    X(SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, 0)                            \
    X(SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, 0)                            \
    X(SQL_INFO_SCHEMA_VIEWS, 0)                                          \
    X(SQL_KEYSET_CURSOR_ATTRIBUTES1, 0)                                  \
    X(SQL_KEYSET_CURSOR_ATTRIBUTES2, 0)                                  \
    X(SQL_MAX_ASYNC_CONCURRENT_STATEMENTS, 0)                            \
    X(SQL_STATIC_CURSOR_ATTRIBUTES1, 0)                                  \
    X(SQL_STATIC_CURSOR_ATTRIBUTES2, 0)                                  \
    X(SQL_POS_OPERATIONS, 0)                                             \
    X(SQL_CONVERT_DATE, 0x808100)                                        \
    X(SQL_CONVERT_CHAR, 0xA00101)                                        \
    X(SQL_CONVERT_GUID, 0x1E00F01)                                       \
    X(SQL_CONVERT_VARCHAR, 0xA2F99D)                                     \
    X(SQL_CONVERT_TIMESTAMP, 0x828100)                                   \
    X(SQL_CONVERT_VARBINARY, 0x800)                                      \
    X(SQL_CONVERT_FUNCTIONS, 2) /* SQL_FN_CVT_CAST */                    \
    X(SQL_NUMERIC_FUNCTIONS, 0xFFFFFF)                                   \
    X(SQL_STRING_FUNCTIONS, 0x955FFF)                                    \
    X(SQL_TIMEDATE_FUNCTIONS, 0x1FFFFF)                                  \
    X(SQL_AGGREGATE_FUNCTIONS, 127)                                      \
    X(SQL_ALTER_TABLE, 64) /* SQL_AT_ADD_COLUMN_DEFAULT */               \
    X(SQL_CATALOG_USAGE, 5)                                              \
    X(SQL_CREATE_SCHEMA, 1)                                              \
    X(SQL_CREATE_TABLE, 1)                                               \
    X(SQL_DROP_SCHEMA, 7)                                                \
    X(SQL_DROP_TABLE, 1)                                                 \
    X(SQL_INDEX_KEYWORDS, 0) /* SQL_IK_NONE */                           \
    X(SQL_INSERT_STATEMENT, 7)                                           \
    X(SQL_OJ_CAPABILITIES, 127)                                          \
    X(SQL_SCHEMA_USAGE, 5)                                               \
    X(SQL_SQL_CONFORMANCE, 1)          /* SQL_SC_SQL92_ENTRY */          \
    X(SQL_STANDARD_CLI_CONFORMANCE, 2) /* SQL_SCC_ISO92_CLI */           \
    X(SQL_SUBQUERIES, 31)                                                \
    X(SQL_UNION, 3)                                                      \
    X(SQL_CURSOR_SENSITIVITY, 0)    /* SQL_UNSPECIFIED */                \
    X(SQL_DEFAULT_TXN_ISOLATION, 1) /* SQL_TXN_READ_UNCOMMITTED */       \
    X(SQL_SCROLL_OPTIONS, 1)        /* SQL_SO_FORWARD_ONLY */            \
    X(SQL_TXN_ISOLATION_OPTION, 1)  /* SQL_TXN_READ_UNCOMMITTED */       \
    X(SQL_ASYNC_MODE, 2)            /* SQL_AM_STATEMENT */               \
    X(SQL_ASYNC_NOTIFICATION, 0)                                         \
    X(SQL_DRIVER_AWARE_POOLING_SUPPORTED, 0)                             \
    X(SQL_GETDATA_EXTENSIONS, 15)                                        \
    X(SQL_ODBC_INTERFACE_CONFORMANCE, 1) /* SQL_OIC_CORE */              \
    X(SQL_PARAM_ARRAY_ROW_COUNTS, 1)     /* SQL_PARC_BATCH */            \
    X(SQL_PARAM_ARRAY_SELECTS, 3)        /* SQL_PAS_NO_SELECT */         \
    X(SQL_SQL92_DATETIME_FUNCTIONS, 7)                                   \
    X(SQL_SQL92_FOREIGN_KEY_DELETE_RULE, 0)                              \
    X(SQL_SQL92_FOREIGN_KEY_UPDATE_RULE, 0)                              \
    X(SQL_SQL92_GRANT, 16) /* SQL_SG_WITH_GRANT_OPTION */                \
    X(SQL_SQL92_NUMERIC_VALUE_FUNCTIONS, 0)                              \
    X(SQL_SQL92_PREDICATES, 0x3F07)                                      \
    X(SQL_SQL92_RELATIONAL_JOIN_OPERATORS, 0x15A)                        \
    X(SQL_SQL92_REVOKE, 16) /* SQL_SR_GRANT_OPTION_FOR */                \
    X(SQL_SQL92_ROW_VALUE_CONSTRUCTOR, 15)                               \
    X(SQL_SQL92_STRING_FUNCTIONS, 6) /* SQL_SSF_LOWER | SQL_SSF_UPPER */ \
    X(SQL_SQL92_VALUE_EXPRESSIONS, 15)                                   \
    X(SQL_DATETIME_LITERALS, 5) /* SQL_DL_SQL92_DATE | _TIMESTAMP */

#endif
