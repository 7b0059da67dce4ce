// The renderers that describe a finished upload
// (`UploadResultsRendererMixin`: shares, share map, server map, sizes,
// timings and rates), shared by the upload-results page of an unlinked
// upload and the upload status page. Loop-thread only.
#pragma once

#include "node/core/upload_interfaces.hpp"
#include "node/web/resource.hpp"
#include "node/web/template.hpp"

namespace merva::web {

// Adds the renderers of `results` (which must outlive the render).
void add_upload_results_renderers(TemplateElement& element, const IUploadResults& results);

// The page answering POST /uri?t=upload ("upload-results.xhtml").
Response render_upload_results_page(const Request& req, const IUploadResults& results);

}  // namespace merva::web
