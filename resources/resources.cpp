// The resource library carries only the compiled Qt resources (images and string tables);
// this file gives the library a translation unit of its own.
namespace orvane_resources {
int linked = 1;
}  // namespace orvane_resources
