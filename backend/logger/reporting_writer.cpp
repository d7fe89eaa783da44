#include "backend/logger/reporting_writer.h"

#include <utility>

namespace trevanik::logger {

ReportingWriter::ReportingWriter(std::shared_ptr<LogWriter> file, std::string path,
                                 NoticeSink notice)
    : file_(std::move(file)), path_(std::move(path)), notice_(std::move(notice)) {}

Status ReportingWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    Status st = file_->Write(bytes);
    if (!st.ok()) {
        ++lost_;
        if (!failing_) {
            failing_ = true;
            notice_(Record{GoTime::now(),
                           Level::Error,
                           "Log file writes are failing, lines are being lost",
                           {{"path", path_}, {"error", st.error()}}});
        }
    } else if (failing_) {
        failing_ = false;
        notice_(Record{GoTime::now(),
                       Level::Warn,
                       "Log file writes work again",
                       {{"path", path_}, {"lostLines", lost_}}});
        lost_ = 0;
    }
    return st;
}

Status ReportingWriter::Close() {
    return file_->Close();
}

}  // namespace trevanik::logger
