// The object store's write and listing operations against the loopback object store
// (tests/fakes/cask_service.py), which recomputes every SigV4 signature and checks "content-md5" with
// hashlib and "x-crv-checksum-crc32" with zlib: a multipart upload read back byte for byte, copied,
// tagged and deleted; success replies with an <Error> root; keys with empty segments; listing pages;
// and the Callable and Async forms on inline, refusing and queueing executors.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <tav/cask/cask_client.h>

#include "cask_client_fixture.h"

namespace {

using Tav::Cask::CaskClient;
using namespace Tav::Cask::Model;

// The stream is opened in binary mode so that bytes such as newlines and zeros pass unchanged, and
// it is held by shared_ptr because that is how a request takes its body.
std::shared_ptr<std::iostream> Stream(const std::string& data) {
  return std::make_shared<std::stringstream>(data, std::ios::in | std::ios::out | std::ios::binary);
}

// Runs every task at once on the submitting thread.
class InlineExecutor : public Tav::Utils::Threading::Executor {
 public:
  // A task has finished by the time the submission returns, so there is nothing to wait for.
  void WaitUntilStopped() override {}

 protected:
  // The submitting call lasts as long as the task does, which is what lets a test look at the
  // results straight after an asynchronous call.
  bool SubmitToThread(std::function<void()>&& task) override {
    task();
    return true;
  }
};

// Accepts no task.
class RefusingExecutor : public Tav::Utils::Threading::Executor {
 public:
  void WaitUntilStopped() override {}

 protected:
  // The task is not moved from, so it stays with the caller, who learns of the refusal from the
  // false return value.
  bool SubmitToThread(std::function<void()>&&) override { return false; }
};

// Keeps the tasks until the test runs or drops them.
class QueueingExecutor : public Tav::Utils::Threading::Executor {
 public:
  void WaitUntilStopped() override {}
  // Takes the whole queue under the lock and runs it after releasing the lock. The mutex is not
  // recursive, so a task that submitted another one while it was held would deadlock; as written,
  // such a task goes into the emptied queue and waits for the next call.
  void RunAll() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task();
  }
  // Destroys the queued tasks without running them, so whatever they own is released during this
  // call. The lock is held meanwhile, so the destructor of a captured object must not submit to
  // this executor.
  void DropAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.clear();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
  }

 protected:
  bool SubmitToThread(std::function<void()>&& task) override {
    // Accepting a task only stores it, so the caller sees a successful submission although nothing
    // has run yet.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
    return true;
  }

 private:
  std::mutex m_mutex;
  // Tasks in submission order, guarded by m_mutex. Anything a task captures by reference must stay
  // alive until the queue is run or dropped.
  std::vector<std::function<void()>> m_tasks;
};

// One store for the suite; each test works in buckets of its own.
class CaskObjectWritesTest : public CaskTest::CaskClientFixture<CaskObjectWritesTest> {
 protected:
  // With the given executor, the configuration's default one (nullptr), or none at all.
  static std::unique_ptr<CaskClient> Client(std::shared_ptr<Tav::Utils::Threading::Executor> executor = nullptr,
                                            bool withoutExecutor = false) {
    // The executor is replaced only when one is given, so a null argument keeps the default from
    // the configuration. The reset comes last, which means withoutExecutor wins even if an
    // executor was passed as well.
    Tav::Client::ClientConfiguration general = Configuration();
    general.requestTimeoutMs = 20000;
    if (executor) general.executor = executor;
    if (withoutExecutor) general.executor.reset();
    return CaskClientFixture::Client(CaskConfiguration(general, false));
  }
};

TEST_F(CaskObjectWritesTest, MultipartUploadReadBackCopiedTaggedAndDeleted) {
  std::string data(20 * 1024 * 1024, '\0');
  // A linear congruential generator with a fixed seed yields the same bytes on each run; the
  // unsigned arithmetic wraps modulo 2^32 by definition. The top byte is used because the low bits
  // of such a generator repeat after short periods. Varied data makes swapped or shifted parts
  // show up in the comparison.
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const auto client = Client();

  const auto created =
      client->CreateMultipartUpload(CreateMultipartUploadRequest().WithBucket("data").WithKey("big/blob.bin"));
  ASSERT_TRUE(created.IsSuccess()) << created.GetError().GetMessage();
  // The id ties the parts and the completion to this upload, so it has to be passed with each of
  // the later multipart calls.
  const std::string uploadId = created.GetResult().GetUploadId();
  ASSERT_FALSE(uploadId.empty());

  // Three parts: the first and last with the content digest the client computes, the second with CRC32.
  const size_t sizes[] = {8u << 20, 8u << 20, 4u << 20};
  CompletedMultipartUpload parts;
  size_t offset = 0;
  // Part numbers start at 1 while the array starts at 0, hence sizes[n - 1]. The parts begin at
  // offsets 0, 8 MiB and 16 MiB.
  for (int n = 1; n <= 3; ++n) {
    UploadPartRequest part;
    part.WithBucket("data").WithKey("big/blob.bin").WithUploadId(uploadId).WithPartNumber(n);
    // Choosing an algorithm replaces the MD5 digest for this part instead of adding to it, which
    // the counts of two and one below confirm.
    if (n == 2) part.SetChecksumAlgorithm(ChecksumAlgorithm::CRC32);
    part.SetBody(Stream(data.substr(offset, sizes[n - 1])));
    offset += sizes[n - 1];
    const auto uploaded = client->UploadPart(part);
    ASSERT_TRUE(uploaded.IsSuccess()) << n << ": " << uploaded.GetError().GetMessage();
    // Completion names each part by its number and the ETag the store returned for it, so the
    // ETags are collected as the parts go up, in ascending order.
    parts.AddParts(CompletedPart().WithPartNumber(n).WithETag(uploaded.GetResult().GetETag()));
  }
  const auto requests = s_fake->Requests();
  int md5Parts = 0, crcParts = 0;
  for (const auto& r : requests) {
    if (r.operation != "UploadPart") continue;
    // A bool adds 0 or 1 to the count. The CRC32 may travel as a header or as a trailer after the
    // body, and the || counts the part once in either case.
    md5Parts += r.HasHeader("content-md5");
    crcParts += r.HasHeader("x-crv-checksum-crc32") || r.HasHeader("x-crv-trailer");
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(md5Parts, 2);
  EXPECT_EQ(crcParts, 1);

  const auto completed = client->CompleteMultipartUpload(CompleteMultipartUploadRequest()
                                                             .WithBucket("data")
                                                             .WithKey("big/blob.bin")
                                                             .WithUploadId(uploadId)
                                                             .WithMultipartUpload(parts));
  ASSERT_TRUE(completed.IsSuccess()) << completed.GetError().GetMessage();

  auto read = client->GetObject(GetObjectRequest().WithBucket("data").WithKey("big/blob.bin"));
  ASSERT_TRUE(read.IsSuccess()) << read.GetError().GetMessage();
  const std::string back = Body(read.GetResult().GetBody());
  // The sizes are asserted first, and the contents are compared inside EXPECT_TRUE so that a
  // mismatch does not print 20 MiB of binary data.
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the object read back differs from what was uploaded";

  // The copy source is written as bucket, slash, key. The copy is then compared through the fake's
  // own storage, without another download through the client.
  const auto copied = client->CopyObject(
      CopyObjectRequest().WithBucket("data").WithKey("big/copy.bin").WithCopySource("data/big/blob.bin"));
  ASSERT_TRUE(copied.IsSuccess()) << copied.GetError().GetMessage();
  EXPECT_TRUE(s_fake->StoredObject("data", "big/copy.bin") == data);

  Tagging tagging;
  // Each AddTagSet call appends one tag. The checks below index the returned tags by position, so
  // they also expect the order to survive the round trip.
  tagging.AddTagSet(Tag().WithKey("kind").WithValue("copy")).AddTagSet(Tag().WithKey("size").WithValue("20M"));
  const auto tagged = client->PutObjectTagging(
      PutObjectTaggingRequest().WithBucket("data").WithKey("big/copy.bin").WithTagging(tagging));
  ASSERT_TRUE(tagged.IsSuccess()) << tagged.GetError().GetMessage();
  const auto tags = client->GetObjectTagging(GetObjectTaggingRequest().WithBucket("data").WithKey("big/copy.bin"));
  ASSERT_TRUE(tags.IsSuccess()) << tags.GetError().GetMessage();
  ASSERT_EQ(tags.GetResult().GetTagSet().size(), 2u);
  EXPECT_EQ(tags.GetResult().GetTagSet()[0].GetKey(), "kind");
  EXPECT_EQ(tags.GetResult().GetTagSet()[1].GetValue(), "20M");
  EXPECT_TRUE(
      client->DeleteObjectTagging(DeleteObjectTaggingRequest().WithBucket("data").WithKey("big/copy.bin")).IsSuccess());
  EXPECT_TRUE(client->GetObjectTagging(GetObjectTaggingRequest().WithBucket("data").WithKey("big/copy.bin"))
                  .GetResult()
                  .GetTagSet()
                  .empty());

  // After each delete the HEAD must answer 404, which shows that the object is gone and not merely
  // that the call failed for some other reason.
  for (const char* key : {"big/copy.bin", "big/blob.bin"}) {
    ASSERT_TRUE(client->DeleteObject(DeleteObjectRequest().WithBucket("data").WithKey(key)).IsSuccess()) << key;
    const auto gone = client->HeadObject(HeadObjectRequest().WithBucket("data").WithKey(key));
    EXPECT_FALSE(gone.IsSuccess()) << key;
    EXPECT_EQ(static_cast<int>(gone.GetError().GetResponseCode()), 404) << key;
  }
}

TEST_F(CaskObjectWritesTest, AWrongChecksumIsRefusedByTheStore) {
  const auto client = Client();
  // The lambda is called on the spot and builds the request in steps, with the body set in a
  // separate statement. The checksum given here does not belong to "payload", so the store's own
  // calculation disagrees with it and the client has to pass the refusal on.
  const auto badCrc = client->PutObject([] {
    PutObjectRequest r;
    r.WithBucket("data").WithKey("x").WithChecksumCRC32("AAAAAA==");
    r.SetBody(Stream("payload"));
    return r;
  }());
  ASSERT_FALSE(badCrc.IsSuccess());
  EXPECT_EQ(badCrc.GetError().GetExceptionName(), "BadDigest");
}

TEST_F(CaskObjectWritesTest, SuccessWithAnErrorDocumentFailsOnlyCopiesAndCompletion) {
  const auto client = Client();
  s_fake->PutObject("data", "src", "source bytes");
  // One operation with the outcome expected when a success status comes with an <Error> document.
  // The call captures the local client by reference, so the cases must not outlive this test body.
  struct Case {
    const char* operation;
    bool fails;
    std::function<bool()> call;
  };
  // The copies and the completion must look inside a successful reply for an error, while the
  // other operations go by the status. The first three entries therefore expect a failure and the
  // rest expect success.
  const std::vector<Case> cases = {
      {"CopyObject", true,
       [&] {
         return client->CopyObject(CopyObjectRequest().WithBucket("data").WithKey("k").WithCopySource("data/src"))
             .IsSuccess();
       }},
      {"UploadPartCopy", true,
       [&] {
         return client
             ->UploadPartCopy(UploadPartCopyRequest()
                                  .WithBucket("data")
                                  .WithKey("k")
                                  .WithCopySource("data/src")
                                  .WithPartNumber(1)
                                  .WithUploadId("u"))
             .IsSuccess();
       }},
      {"CompleteMultipartUpload", true,
       [&] {
         return client
             ->CompleteMultipartUpload(
                 CompleteMultipartUploadRequest().WithBucket("data").WithKey("k").WithUploadId("u"))
             .IsSuccess();
       }},
      {"PutObject", false,
       [&] {
         PutObjectRequest r;
         r.WithBucket("data").WithKey("k");
         r.SetBody(Stream("x"));
         return client->PutObject(r).IsSuccess();
       }},
      {"CreateMultipartUpload", false,
       [&] {
         return client->CreateMultipartUpload(CreateMultipartUploadRequest().WithBucket("data").WithKey("k"))
             .IsSuccess();
       }},
      {"UploadPart", false,
       [&] {
         UploadPartRequest r;
         // No upload with this id was created, so the success expected here comes from the
         // injected reply and not from a real upload.
         r.WithBucket("data").WithKey("k").WithPartNumber(1).WithUploadId("u");
         r.SetBody(Stream("x"));
         return client->UploadPart(r).IsSuccess();
       }},
      {"AbortMultipartUpload", false,
       [&] {
         return client
             ->AbortMultipartUpload(AbortMultipartUploadRequest().WithBucket("data").WithKey("k").WithUploadId("u"))
             .IsSuccess();
       }},
      {"DeleteObject", false,
       [&] { return client->DeleteObject(DeleteObjectRequest().WithBucket("data").WithKey("k")).IsSuccess(); }},
      {"GetObjectTagging", false,
       [&] {
         return client->GetObjectTagging(GetObjectTaggingRequest().WithBucket("data").WithKey("src")).IsSuccess();
       }},
  };
  for (const Case& c : cases) {
    // Clearing first leaves one injected failure in place at a time. The failure names an
    // operation but no bucket or key, so it applies wherever that operation is sent.
    s_fake->ClearFailures();
    s_fake->Fail(std::string("{\"operation\": \"") + c.operation +
                 "\", \"code\": \"InternalError\", \"message\": \"hidden failure\", \"in_body\": true}");
    // The call is expected to succeed exactly when the case is not marked as failing, so both
    // directions are checked by one comparison.
    EXPECT_EQ(c.call(), !c.fails) << c.operation;
  }
  s_fake->ClearFailures();
  // The same copy succeeds once the injected reply is gone, so its failure in the loop came from
  // the error document and not from the request.
  const auto refused =
      client->CopyObject(CopyObjectRequest().WithBucket("data").WithKey("k").WithCopySource("data/src"));
  EXPECT_TRUE(refused.IsSuccess()) << refused.GetError().GetMessage();
}

TEST_F(CaskObjectWritesTest, KeysWithEmptySegmentsStayDistinctObjects) {
  const auto client = Client();
  // Collapsing or trimming slashes would turn these into "a/b", "a" and "a", so the last two would
  // land on the same object.
  const std::vector<std::string> keys = {"a//b", "/a", "a/"};
  for (const auto& key : keys) {
    PutObjectRequest put;
    put.WithBucket("keys").WithKey(key);
    put.SetBody(Stream("content of " + key));
    ASSERT_TRUE(client->PutObject(put).IsSuccess()) << key;
  }
  // Reading starts after all three writes are done. If two keys were merged on the way, the later
  // write would have replaced the earlier content and the comparison would fail here.
  for (const auto& key : keys) {
    EXPECT_EQ(s_fake->StoredObject("keys", key), "content of " + key);
    auto got = client->GetObject(GetObjectRequest().WithBucket("keys").WithKey(key));
    ASSERT_TRUE(got.IsSuccess()) << key;
    EXPECT_EQ(Body(got.GetResult().GetBody()), "content of " + key);
  }
  // Deleting the key with the empty segment must leave the two others in place, which the HEAD
  // requests and the listing then confirm.
  ASSERT_TRUE(client->DeleteObject(DeleteObjectRequest().WithBucket("keys").WithKey("a//b")).IsSuccess());
  EXPECT_FALSE(client->HeadObject(HeadObjectRequest().WithBucket("keys").WithKey("a//b")).IsSuccess());
  EXPECT_TRUE(client->HeadObject(HeadObjectRequest().WithBucket("keys").WithKey("/a")).IsSuccess());
  EXPECT_TRUE(client->HeadObject(HeadObjectRequest().WithBucket("keys").WithKey("a/")).IsSuccess());
  const auto listed = client->ListObjectsV2(ListObjectsV2Request().WithBucket("keys"));
  ASSERT_TRUE(listed.IsSuccess());
  std::vector<std::string> names;
  for (const auto& object : listed.GetResult().GetContents()) names.push_back(object.GetKey());
  // The listing is in byte order: '/' (0x2F) sorts before 'a' (0x61), so "/a" comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"/a", "a/"}));
}

TEST_F(CaskObjectWritesTest, ListingsArePagedByTheCaller) {
  const auto client = Client();
  for (int i = 0; i < 5; ++i) s_fake->PutObject("pages", "k" + std::to_string(i), "v");
  std::vector<std::string> keys;
  int pages = 0;
  ListObjectsV2Request request;
  // Five keys at two per page come back as 2 + 2 + 1, which is why three pages are expected.
  request.WithBucket("pages").WithMaxKeys(2);
  while (true) {
    const auto page = client->ListObjectsV2(request);
    ASSERT_TRUE(page.IsSuccess()) << page.GetError().GetMessage();
    ++pages;
    for (const auto& object : page.GetResult().GetContents()) keys.push_back(object.GetKey());
    // The truncation flag decides whether to go on, and it is checked before the continuation
    // token is read, since the last page has no next one.
    if (!page.GetResult().GetIsTruncated()) break;
    // Bounds the loop, so that a store that keeps reporting more pages makes the test fail instead
    // of hang.
    ASSERT_LT(pages, 10);
    // The same request is sent again with a new token, so the bucket and the page size stay the
    // same for the whole listing.
    request.SetContinuationToken(page.GetResult().GetNextContinuationToken());
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));

  std::vector<std::string> v1;
  ListObjectsRequest first;
  first.WithBucket("pages").WithMaxKeys(3);
  const auto one = client->ListObjects(first);
  ASSERT_TRUE(one.IsSuccess());
  EXPECT_TRUE(one.GetResult().GetIsTruncated());
  for (const auto& object : one.GetResult().GetContents()) v1.push_back(object.GetKey());
  // In the older listing the caller continues from the last key it received. The marker is
  // exclusive: after k0, k1 and k2, the marker k2 yields k3 and k4 with no repeat. WithMarker
  // changes the request in place, so the bucket and page size carry over.
  const auto two = client->ListObjects(first.WithMarker(v1.back()));
  ASSERT_TRUE(two.IsSuccess());
  EXPECT_FALSE(two.GetResult().GetIsTruncated());
  for (const auto& object : two.GetResult().GetContents()) v1.push_back(object.GetKey());
  EXPECT_EQ(v1, keys);
}

TEST_F(CaskObjectWritesTest, CallableAndAsyncFormsOnInlineRefusingAndQueueingExecutors) {
  s_fake->PutObject("forms", "obj", "form data");
  // The context is shared and const, so the test can later check that the handler received this
  // very object and not a copy.
  const auto context = std::make_shared<const Tav::Client::AsyncCallerContext>("ctx-1");
  GetObjectRequest get;
  get.WithBucket("forms").WithKey("obj");

  {  // Inline: the future is ready and the handler has run when the call returns.
    const auto client = Client(std::make_shared<InlineExecutor>());
    auto future = client->GetObjectCallable(get);
    // A wait of zero seconds reads the state of the future without blocking, so these checks tell
    // a finished call from a pending one.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The outcome is moved out of the future, so get can be called once. It is kept in a non-const
    // variable to read the body from it.
    auto outcome = future.get();
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    EXPECT_EQ(Body(outcome.GetResult().GetBody()), "form data");
    int calls = 0;
    PutObjectRequest put;
    put.WithBucket("forms").WithKey("async");
    put.SetBody(Stream("async data"));
    client->PutObjectAsync(
        put,
        [&](const CaskClient* who, const PutObjectRequest& request, PutObjectOutcome result,
            const std::shared_ptr<const Tav::Client::AsyncCallerContext>& ctx) {
          ++calls;
          EXPECT_EQ(who, client.get());
          // The handler receives the client's own copy of the request. A caller may therefore let
          // its request go out of scope while the call is still pending.
          EXPECT_NE(&request, &put);
          EXPECT_EQ(request.GetKey(), "async");
          EXPECT_TRUE(result.IsSuccess()) << result.GetError().GetMessage();
          EXPECT_EQ(ctx.get(), context.get());
        },
        context);
    // Exactly one call of the handler is expected. The count is captured by reference, which works
    // here because the handler has run before this block ends.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s_fake->StoredObject("forms", "async"), "async data");
  }
  {  // Refusing: both forms complete at once with the refusal.
    // With this executor no task runs, so both outcomes below must be produced by the client
    // itself. The refusal arrives as an ordinary error outcome, and a caller needs no separate
    // path for it.
    const auto client = Client(std::make_shared<RefusingExecutor>());
    auto future =
        client->CopyObjectCallable(CopyObjectRequest().WithBucket("forms").WithKey("c").WithCopySource("forms/obj"));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto outcome = future.get();
    EXPECT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(outcome.GetError().GetExceptionName(), "TASK_REFUSED");
    int calls = 0;
    client->GetObjectAsync(get, [&](const CaskClient*, const GetObjectRequest&, GetObjectOutcome result,
                                    const std::shared_ptr<const Tav::Client::AsyncCallerContext>&) {
      ++calls;
      EXPECT_EQ(result.GetError().GetExceptionName(), "TASK_REFUSED");
    });
    EXPECT_EQ(calls, 1);
  }
  {  // Queueing: the call waits for the executor; a shut-down client answers at once.
    // The test keeps its own reference to the executor, so the queue can still be run or dropped
    // after the client has been destroyed.
    const auto executor = std::make_shared<QueueingExecutor>();
    auto client = Client(executor);
    auto future = client->GetObjectCallable(get);
    // Nothing runs the queue in the background, so the future stays pending until RunAll is called
    // on this thread.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    executor->RunAll();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(future.get().IsSuccess());

    // Dropped unrun: the future still completes, with the not-initialised outcome.
    auto dropped = client->GetObjectCallable(get);
    // Destroying the task has to complete its future. Without that, a caller waiting on a dropped
    // call would block for good or get a broken promise exception.
    executor->DropAll();
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(static_cast<int>(dropped.get().GetError().GetErrorType()), 25);

    // Queued past the client's destruction: cancelled, and the handler gets no client.
    auto orphan = client->GetObjectCallable(get);
    // Starts out as the real client pointer, so finding nullptr at the end proves that the handler
    // ran and stored what it was given.
    const CaskClient* handlerClient = client.get();
    int calls = 0;
    client->GetObjectAsync(get, [&](const CaskClient* who, const GetObjectRequest&, GetObjectOutcome result,
                                    const std::shared_ptr<const Tav::Client::AsyncCallerContext>&) {
      ++calls;
      handlerClient = who;
      EXPECT_EQ(static_cast<int>(result.GetError().GetErrorType()), 25);
    });
    // Both forms must still be in the queue at this point; otherwise the following lines would not
    // test tasks that outlive their client.
    EXPECT_EQ(executor->Size(), 2u);
    // The order matters: the client is destroyed first and the tasks run afterwards. They must
    // notice that it is gone and finish with an error instead of using the freed object.
    client.reset();
    executor->RunAll();
    EXPECT_EQ(static_cast<int>(orphan.get().GetError().GetErrorType()), 25);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(handlerClient, nullptr);

    auto stopped = Client(executor);
    // Shutting down ends the client's service but does not free it; the unique_ptr still owns the
    // object, so calling it on the next line is valid.
    CaskClient::ShutdownSdkClient(stopped.get(), -1);
    auto late = stopped->PutObjectCallable(PutObjectRequest().WithBucket("forms").WithKey("late"));
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto lateOutcome = late.get();
    EXPECT_EQ(static_cast<int>(lateOutcome.GetError().GetErrorType()), 25);
    EXPECT_EQ(lateOutcome.GetError().GetMessage(), "Client is not initialized or already terminated");
    // The late call was answered without being submitted, so nothing is left in the queue.
    EXPECT_EQ(executor->Size(), 0u);
  }
  {  // No executor at all: both forms answer at once with the not-initialised outcome.
    // The null first argument would keep the default executor; it is the second argument that
    // removes it.
    const auto client = Client(nullptr, true);
    auto future = client->GetObjectCallable(get);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(static_cast<int>(future.get().GetError().GetErrorType()), 25);
    int calls = 0;
    client->GetObjectAsync(get, [&](const CaskClient* who, const GetObjectRequest&, GetObjectOutcome result,
                                    const std::shared_ptr<const Tav::Client::AsyncCallerContext>&) {
      ++calls;
      // The client is still alive here, so the handler is given its pointer although the call
      // failed, unlike the case above where the client had been destroyed.
      EXPECT_EQ(who, client.get());
      EXPECT_EQ(static_cast<int>(result.GetError().GetErrorType()), 25);
    });
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
