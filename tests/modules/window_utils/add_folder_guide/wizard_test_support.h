#pragma once
// Shared set-up of the wizard tests: a fresh working folder with its
// settings, hooks for the folder chooser and the download dialog, model
// files, and a reader of settings.json as written on disk.

#include "modules/window_utils/add_folder_guide/window_add_folder_guide.h"
#include "env_var.h"
#include "temp_workdir.h"

#include <QDialog>
#include <QStringList>

#include <memory>
#include <vector>

// Stands in for the model-download dialog: records what it was opened for.
class FakeDownloadDialog : public QDialog
{
    Q_OBJECT
public:
    FakeDownloadDialog(QString title, QStringList names, QStringList urls, QStringList targets)
        : title(std::move(title)), names(std::move(names)), urls(std::move(urls)), targets(std::move(targets))
    {
    }
    QString title;
    QStringList names;
    QStringList urls;
    QStringList targets;
signals:
    void download_success();
};

class WizardTest : public WorkDirTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Stores `value` under `key` in settings.json before any wizard reads it.
    void store(const std::string& key, const Json& value);
    // settings.json as it is on disk now.
    Json on_disk() const;
    // Creates "./model/<name>" with some bytes.
    void put_models(const QStringList& names) const;
    // Creates the face detector's model file, which the program loads from
    // its own folder.
    void put_face_detector() const;
    // All picture, face and text models.
    void put_all_models() const;
    // A folder made under the working folder, returned resolved.
    QString make_folder(const QString& relative) const;
    std::unique_ptr<addFolderGuide> open(const QStringList& picture_list = {}, addFolderGuide::FolderGate gate = {});
    // The wizard at its engine step, the picture models and the face
    // detector in place, with face search just switched on: its download
    // dialog asks for "FaceRec.onnx" alone.
    std::unique_ptr<addFolderGuide> open_with_face_on();

    // Model addresses need a host; nothing is fetched (the dialog is a fake).
    EnvVar model_host{"ORIVENTA_MODEL_HOST", "127.0.0.1:9"};
    // Download dialogs opened, in order (the wizard deletes them when it
    // replaces them and when it goes; closing one only hides it).
    // A test that wants the program's own dialog sets the factory to {}.
    std::vector<FakeDownloadDialog*> downloads;
    // Answers of the folder chooser, taken front first ("" = cancel).
    QStringList chooser_answers;
    QStringList chooser_starts;
};

template <class T>
int count_children(QObject* parent)
{
    return static_cast<int>(parent->findChildren<T*>().size());
}
