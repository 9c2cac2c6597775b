#pragma once

// Registers the worker roles of media loading: "image_loader".
void register_media_worker_roles();

inline constexpr char kImageLoaderRole[] = "image_loader";

// Picture loaders start the small program `kPictureLoaderProgram` when it
// stands beside this process's executable: it loads a fifth of the libraries
// of the whole program, so a loader is decoding well before a copy of the
// whole program would be. Otherwise they start the worker program as before.
void use_picture_loader_program();
inline constexpr char kPictureLoaderProgram[] = "oriventa_picture_loader";
