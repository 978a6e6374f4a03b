// The loopback object store of tests/fakes/cask_service.py for the life of the object, with its
// control interface: store an object, read it back, inject failures, read the recorded requests.
//
//   quarry_test::CaskFake fake(QUARRY_FAKES_DIR "/cask_service.py", {"--session-lifetime", "90"});
//   fake.PutObject("results", "q1.csv", "a,b\n");
//   ... a client with the endpoint override fake.Endpoint() (path-style) or fake.VirtualHostEndpoint() ...
//   for (const auto& r : fake.Requests()) { r.method; r.Header("range"); r.access_key; }
//
// Needs libcurl and cJSON.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_process.h"

namespace quarry_test {

// Builds a path for each control operation and sends it through Call(), which turns an answer
// outside 200-299 into an exception, so a test cannot run on after a failed setup. Fetch() does
// the HTTP work underneath and reports the status without judging it, which is why tests can also
// use it directly for requests meant to be refused. Objects, failure rules, sessions and the
// request log live in the child process; this object holds only the handle to it. Construction has
// to succeed first, because each URL needs the port the child announces.
class CaskFake {
  public:
    // The access key and secret key the fake accepts unless `extraArgs` names others.
    static constexpr const char *kAccessKey = "QUARRYTESTKEYID";
    static constexpr const char *kSecretKey = "quarry/test+secret";

    // A field the fake leaves out, or sends with another JSON type, keeps an empty or zero value
    // instead of failing the parse.
    struct Request {
        std::string method, host, path, query, bucket, key, operation, access_key, service;
        bool presigned = false;
        int status = 0;
        long long body_size = 0;
        std::map<std::string, std::string> headers; // names in lower case
        // The lookup is exact, so "Range" finds nothing where "range" does. An absent header and
        // an empty one both give "", and HasHeader() tells them apart.
        std::string Header(const std::string &name) const {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
        bool HasHeader(const std::string &name) const { return headers.count(name) != 0; }
    };

    explicit CaskFake(const std::string &script, std::vector<std::string> extraArgs = {})
        : m_process(Arguments(script, std::move(extraArgs))) {}

    int Port() const { return m_process.Port(); }
    // Path-style: "http://127.0.0.1:<port>".
    std::string Endpoint() const { return m_process.Endpoint(); }
    // A host name under which the bucket goes into the host: "http://localhost:<port>".
    std::string VirtualHostEndpoint() const { return "http://localhost:" + std::to_string(Port()); }

    // Only the key is escaped; the bucket goes into the path as given.
    void PutObject(const std::string &bucket, const std::string &key, const std::string &data) const {
        Call("PUT", "/__fake/object/" + bucket + "/" + Escape(key), data);
    }
    // An object that cannot be read throws, so an empty result means an empty body.
    std::string StoredObject(const std::string &bucket, const std::string &key) const {
        return Call("GET", "/__fake/object/" + bucket + "/" + Escape(key), "");
    }
    // `ruleJson`: {"bucket": ..., "key": ..., "operation": ..., "status": ..., "code": ..., ...}
    void Fail(const std::string &ruleJson) const { Call("POST", "/__fake/fail", ruleJson); }
    void ClearFailures() const { Call("DELETE", "/__fake/fail", ""); }
    void ClearRequests() const { Call("DELETE", "/__fake/requests", ""); }
    // Forgets the express sessions issued so far (their keys stop working) and their count.
    void ClearSessions() const { Call("DELETE", "/__fake/sessions", ""); }
    // All three: what a test left behind.
    void Clear() const {
        ClearRequests();
        ClearFailures();
        ClearSessions();
    }
    // Gives -1 when the reply is not JSON or has no numeric "created", which keeps that apart from
    // a true count of 0. The number is copied out before the tree that owns it is deleted.
    int SessionsCreated() const {
        cJSON *root = cJSON_Parse(Call("GET", "/__fake/sessions", "").c_str());
        const cJSON *created = cJSON_GetObjectItemCaseSensitive(root, "created");
        const int count = cJSON_IsNumber(created) ? created->valueint : -1;
        cJSON_Delete(root);
        return count;
    }

    std::vector<Request> Requests() const {
        std::vector<Request> out;
        cJSON *root = cJSON_Parse(Call("GET", "/__fake/requests", "").c_str());
        // A null root would loop zero times and look like "no requests", so it is raised as an
        // error.
        if (root == nullptr)
            throw std::runtime_error("the fake's request list is not JSON");
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root) {
            Request r;
            r.method = Text(item, "method");
            r.host = Text(item, "host");
            r.path = Text(item, "path");
            r.query = Text(item, "query");
            r.bucket = Text(item, "bucket");
            r.key = Text(item, "key");
            r.operation = Text(item, "operation");
            r.access_key = Text(item, "access_key");
            r.service = Text(item, "service");
            r.presigned = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "presigned"));
            const cJSON *status = cJSON_GetObjectItemCaseSensitive(item, "status");
            r.status = cJSON_IsNumber(status) ? status->valueint : 0;
            const cJSON *size = cJSON_GetObjectItemCaseSensitive(item, "body_size");
            // Read from the double because cJSON caps valueint at INT_MAX: a size of 3000000000
            // would come back as 2147483647.
            r.body_size = cJSON_IsNumber(size) ? static_cast<long long>(size->valuedouble) : 0;
            const cJSON *header = nullptr;
            cJSON_ArrayForEach(header, cJSON_GetObjectItemCaseSensitive(item, "headers")) {
                // In a JSON object the member's name is the header name; if a name occurs twice,
                // the later value replaces the earlier.
                if (cJSON_IsString(header))
                    r.headers[header->string] = header->valuestring;
            }
            out.push_back(std::move(r));
        }
        cJSON_Delete(root);
        return out;
    }

    // A plain request (for presigned URLs) with the given headers: status and body.
    static std::pair<long, std::string> Fetch(
        const std::string &method,
        const std::string &url,
        const std::string &body = "",
        const std::map<std::string, std::string> &headers = {}) {
        std::string reply;
        CURL *curl = curl_easy_init();
        struct curl_slist *list = nullptr;
        // curl copies each string, so the temporary may go, but the list itself has to outlive the
        // transfer and is freed after it.
        for (const auto &header : headers)
            list = curl_slist_append(list, (header.first + ": " + header.second).c_str());
        if (list != nullptr)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a
        // body that a HEAD answer never carries.
        if (method == "HEAD")
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // An empty PUT or POST still sets the fields, so it goes out with a length of zero. The
        // explicit size keeps bodies with NUL bytes whole, and curl does not copy the data, so
        // `body` must live until the transfer ends.
        if (!body.empty() || method == "PUT" || method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        long status = 0;
        // Status stays 0 when the transfer itself fails, for example on a timeout; the reply may
        // then hold part of a body.
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        curl_slist_free_all(list);
        return {status, reply};
    }

  private:
    // Static, since it runs before m_process exists. The script comes first because FakeProcess
    // puts the interpreter in front of it.
    static std::vector<std::string> Arguments(const std::string &script, std::vector<std::string> extra) {
        std::vector<std::string> all = {script};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    static std::string Text(const cJSON *item, const char *name) {
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, name);
        return cJSON_IsString(value) ? value->valuestring : std::string();
    }
    static std::string Escape(const std::string &key) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, so bytes from 0x80 up stay valid for isalnum() and as table indexes. '/' is
        // kept as a path separator: "a/b+c" becomes "a/b%2Bc", as '+' is 0x2B, giving digits 2 and
        // 11.
        for (unsigned char c : key) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
        return out;
    }
    static size_t Collect(char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        // Returning any other count would make curl abort the transfer.
        return size * count;
    }
    std::string Call(const std::string &method, const std::string &path, const std::string &body) const {
        const auto reply = Fetch(method, Endpoint() + path, body);
        // Status 0 from a failed transfer lands here too, as does a redirect, which Fetch() does
        // not follow.
        if (reply.first < 200 || reply.first >= 300) {
            throw std::runtime_error("the fake refused " + method + " " + path + ": " + std::to_string(reply.first));
        }
        return reply.second;
    }

    // Its destructor stops the fake, and as it cannot be copied, neither can CaskFake.
    FakeProcess m_process;
};

} // namespace quarry_test
