// Upload results renderers and page; see upload_results.hpp.
#include "node/web/upload_results.hpp"

#include "node/web/common.hpp"

namespace merva::web {

namespace {

// Keeps a timing that was not recorded apart from one of 0 seconds, so that it reaches the
// formatting and rate functions as a missing value.
std::optional<double> timing(const std::map<std::string, double>& timings, const char* name) {
  auto it = timings.find(name);
  if (it == timings.end()) return std::nullopt;
  return it->second;
}

std::vector<html::Node> list_of(const std::vector<std::string>& items) {
  std::vector<html::Node> lis;
  for (const auto& item : items) lis.push_back(html::element("li", {}, {html::text(item)}));
  return {html::element("ul", {}, std::move(lis))};
}

}  // namespace

// Numbers, times and rates are turned into values here and captured by copy, while the two map
// renderers capture `results` by reference and read it during the render. That reference is why
// the results have to live that long.
void add_upload_results_renderers(TemplateElement& element, const IUploadResults& results) {
  auto number = [&element](const char* name, std::uint64_t value) {
    element.add_renderer(name, [value](pugi::xml_node tag) { fill(tag, std::to_string(value)); });
  };
  number("pushed_shares", results.get_pushed_shares());
  number("preexisting_shares", results.get_preexisting_shares());
  number("file_size", results.get_file_size());
  element.add_renderer("sharemap", [&results](pugi::xml_node tag) {
    auto sharemap = results.get_sharemap();
    // An empty map is shown as the word "None" instead of a list without items.
    if (sharemap.empty()) return fill(tag, std::string("None"));
    std::vector<std::string> items;
    for (const auto& [shnum, servers] : sharemap) {
      std::string names;
      for (const auto& server : servers) {
        if (!names.empty()) names += ", ";
        names += server->get_name();
      }
      // One item per share number: share 0 held by servers a and b reads "0 -> placed on [a, b]".
      items.push_back(std::to_string(shnum) + " -> placed on [" + names + "]");
    }
    fill(tag, list_of(items));
  });
  // The same placement seen from the servers' side: one item per server, where shares 0 and 3 are
  // written "#0,#3".
  element.add_renderer("servermap", [&results](pugi::xml_node tag) {
    auto servermap = results.get_servermap();
    if (servermap.empty()) return fill(tag, std::string("None"));
    std::vector<std::string> items;
    for (const auto& [server, shares] : servermap) {
      std::string numbers;
      for (auto shnum : shares) {
        if (!numbers.empty()) numbers += ",";
        numbers += "#" + std::to_string(shnum);
      }
      items.push_back("[" + server->get_name() + "] got share" + plural(shares.size()) + ": " +
                      numbers);
    }
    fill(tag, list_of(items));
  });
  // Pairs of renderer name, as used in the template, and key in the timings map. A new timing
  // needs an entry here and an element in the template.
  static const std::vector<std::pair<const char*, const char*>> TIMES = {
      {"time_total", "total"},
      {"time_storage_index", "storage_index"},
      {"time_contacting_helper", "contacting_helper"},
      {"time_cumulative_fetch", "cumulative_fetch"},
      {"time_helper_total", "helper_total"},
      {"time_peer_selection", "peer_selection"},
      {"time_total_encode_and_push", "total_encode_and_push"},
      {"time_cumulative_encoding", "cumulative_encoding"},
      {"time_cumulative_sending", "cumulative_sending"},
      {"time_hashes_and_close", "hashes_and_close"},
  };
  auto timings = results.get_timings();
  for (const auto& [renderer, name] : TIMES) {
    std::string text = abbreviate_time(timing(timings, name));
    element.add_renderer(renderer, [text](pugi::xml_node tag) { fill(tag, text); });
  }
  double size = static_cast<double>(results.get_file_size());
  // A missing time is passed on as nullopt, so the renderer is still added: the template's element
  // must have one even when the upload recorded no such step.
  auto rate = [&](const char* renderer, std::optional<double> bytes, std::optional<double> secs) {
    std::string text = abbreviate_rate(compute_rate(bytes, secs));
    element.add_renderer(renderer, [text](pugi::xml_node tag) { fill(tag, text); });
  };
  rate("rate_total", size, timing(timings, "total"));
  rate("rate_storage_index", size, timing(timings, "storage_index"));
  rate("rate_encode", size, timing(timings, "cumulative_encoding"));
  rate("rate_push", size, timing(timings, "cumulative_sending"));
  auto encoding = timing(timings, "cumulative_encoding");
  auto sending = timing(timings, "cumulative_sending");
  // The sum is formed only when both parts are known; one part alone would make the rate look too
  // high. With 2 seconds of encoding and 3 of sending, the file size is set against 5 seconds.
  rate("rate_encode_and_push", size,
       encoding && sending ? std::optional<double>(*encoding + *sending) : std::nullopt);
  // This rate counts the ciphertext bytes fetched, not the file size used for the others.
  rate("rate_ciphertext_fetch", static_cast<double>(results.get_ciphertext_fetched()),
       timing(timings, "cumulative_fetch"));
}

Response render_upload_results_page(const Request& req, const IUploadResults& results) {
  TemplateElement element("upload-results.xhtml");
  std::string cap = to_text(results.get_uri());
  std::string root = get_root(req);
  element.add_renderer("done", [](pugi::xml_node tag) { fill(tag, std::string("done!")); });
  element.add_renderer("uri", [cap](pugi::xml_node tag) { fill(tag, cap); });
  element.add_renderer("download_link", [cap, root](pugi::xml_node tag) {
    // The cap is quoted in the link target but shown as it is in the link text. The root is
    // prefixed to the target only.
    std::string href = root + "/uri/" + url_quote(cap, "");
    fill(tag, std::vector<html::Node>{
                  html::element("a", {{"href", href}}, {html::text("/uri/" + cap)})});
  });
  // The reference to `results` kept by the renderers is used within this call, as the render ends
  // before the return.
  add_upload_results_renderers(element, results);
  return text_response(200, "text/html; charset=utf-8", element.render());
}

}  // namespace merva::web
