// The pages of one mutable-file operation: /status/retrieve-<n>,
// /status/publish-<n> and /status/mapupdate-<n>. HTML only (any other `t`
// is a bad format); each page is made per request from the record it shows
// and only reads it. Loop-thread only.
#pragma once

#include <memory>

#include "node/mutable/publish.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap.hpp"
#include "node/web/common.hpp"

namespace merva::web {

class RetrieveStatusPage final : public MultiFormatResource {
 public:
  explicit RetrieveStatusPage(std::shared_ptr<mutable_::RetrieveStatus> status)
      : status_(std::move(status)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<mutable_::RetrieveStatus> status_;
};

class PublishStatusPage final : public MultiFormatResource {
 public:
  explicit PublishStatusPage(std::shared_ptr<mutable_::PublishStatus> status)
      : status_(std::move(status)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<mutable_::PublishStatus> status_;
};

class MapupdateStatusPage final : public MultiFormatResource {
 public:
  explicit MapupdateStatusPage(std::shared_ptr<mutable_::UpdateStatus> status)
      : status_(std::move(status)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<mutable_::UpdateStatus> status_;
};

}  // namespace merva::web
