#pragma once

// Registers the worker roles of media loading: "image_loader".
void register_media_worker_roles();

inline constexpr char kImageLoaderRole[] = "image_loader";
