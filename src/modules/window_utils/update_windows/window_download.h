#pragma once
// The update offer: a frameless dialog with the new version and its release
// notes. Its "立即升级" button obtains the package (UpdatePackageThread: a
// verified copy on disk is reused, otherwise it is downloaded and checked,
// in at most three attempts); once the package is verified the button's place
// is taken by "下次自动安装" (closes the window, the package stays for a
// later window) and "立即安装" (starts the updater).
//
// The window is a view of the package's thread: closing it lets the attempts
// go on hidden, and replacing it never stops them (the thread belongs to
// BackgroundJobs); a new window of the same offer (address and digest) shows
// the running attempt. While the package comes, and while its digest is
// taken (a copy on disk, or what has just arrived; seconds for a package of
// gigabytes), the bar says which and how far, and "取消" beside it stops it
// and the offer shows again.
//
// After the updater has started, "立即安装" stays disabled and the window
// emits updater_started(): the updater waits for this program to end, so
// whoever owns the program's shutdown (the main window) must now shut down
// cleanly and quit.

#include "modules/forms/update_download_form.h"
#include "modules/libs/download/file_downloader.h"  // DownloadOptions
#include "modules/settings/setting_manager.h"        // Json
#include "modules/window_utils/popups/frameless_drag.h"
#include "modules/window_utils/update_windows/updater_launch.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class QProgressBar;
class QPushButton;
class QSpacerItem;
class UpdatePackageThread;

// The largest update package taken from a server that states no size, when
// the offer names none either.
inline constexpr qint64 kMaxPackageBytes = qint64(4) << 30;

// How long the digest of a copy on disk runs before its bar shows.
inline constexpr int kCheckBarDelayMs = 250;

struct UpdateDownloadSettings {
    // Where packages are kept, relative to the working folder (the program
    // folder).
    QString package_folder = QStringLiteral("update_zip_folder");
    UpdaterLaunch updater = UpdaterLaunch::for_this_program();
    int attempts = 3;
    // The pause before a second attempt (doubled for each further one), and
    // the longest a server's Retry-After is waited for.
    int retry_pause_ms = 2000;
    int max_retry_pause_ms = 60000;
    DownloadOptions download = default_download_options();

    static DownloadOptions default_download_options();
};

class UpdateDownloadWindow : public QDialog
{
    Q_OBJECT
public:
    enum class State { Offer, Obtaining, Prompt, Failed };

    explicit UpdateDownloadWindow(const Json& update_data, QWidget* parent = nullptr,
                                  const UpdateDownloadSettings& settings = {});
    ~UpdateDownloadWindow() override;

    // The form; its upgrade button is ui->update.
    std::unique_ptr<Ui_Update_download> ui;
    const Json update_data;
    const UpdateDownloadSettings settings;
    // The folder of packages, as given (relative to the working folder).
    QString update_zip_folder;

    State state() const { return state_; }
    // The package path of an address: the package folder (absolute) joined
    // with the address's file name; "" when the address has none usable.
    QString get_zip_file_path(const QUrl& url) const;

    // Bottom bar widgets of the current state (null when not shown).
    QPointer<QProgressBar> progress_bar;
    QPointer<QPushButton> cancel_button;  // "取消", beside the bar
    QPointer<QPushButton> button1;  // "下次自动安装"
    QPointer<QPushButton> button2;  // "立即安装"

    FramelessDrag drag;

    // The upgrade button's action: obtain and verify the package.
    void download_update_package();
    // Shows `thread`'s attempts and takes its verdict, also one it gave just
    // before this call.
    void join(UpdatePackageThread* thread);
    // "取消": stops the running download; the offer shows again.
    void cancel_download();
    // Starts the updater with a verified package.
    void start_update(const QString& package_path);

signals:
    // An attempt downloads the package (a new bar shows); `attempt` from 1.
    void download_attempt_started(int attempt);
    // The bar's whole percent, or -1 while the size is not known (the bar
    // then only shows that something arrives).
    void progress_shown(int percent);
    // The package is verified; the prompt shows.
    void package_ready(const QString& package_path);
    // The attempts ended without a verified package (the text is shown too).
    void package_failed(const QString& message);
    // The updater runs and waits for this program to end: shut down now.
    void updater_started(qint64 updater_pid);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void make_text();
    void on_download_started(int attempt);
    void on_progress(qint64 received, qint64 total);
    void on_check_started();
    void on_check_progress(qint64 checked, qint64 total);
    // The bar (made when none shows) turns to the digest.
    void show_check_bar();
    void on_verified(const QString& package_path);
    void on_failed(const QString& message);
    void clear_layout();
    void show_progress_bar();
    void prompt_for_update(const QString& package_path);
    void show_offer();

    State state_ = State::Offer;
    QPointer<UpdatePackageThread> download_thread_;
    bool cancel_asked_ = false;
    // The bar shows the digest, not the transfer.
    bool bar_checking_ = false;
    // A copy on disk that checks in a moment shows no bar; one that takes
    // longer shows it after kCheckBarDelayMs.
    QTimer check_bar_delay_;
};
