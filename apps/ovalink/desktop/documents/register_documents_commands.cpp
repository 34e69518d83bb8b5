/*
 * Binds the document command names to their handlers: the three that reach the host are async, the
 * two local-folder ones sync.
 */
#include "desktop/app/dispatcher.h"
#include "desktop/documents/doc_commands.h"

namespace ov::desktop {

void register_documents_commands(CommandTable& table) {
  table.add_async("send_document", send_document);
  table.add_async("pull_remote_doc", pull_remote_doc);
  table.add_async("list_remote_docs", list_remote_docs);
  table.add_sync("local_doc_dir", local_doc_dir);
  table.add_sync("open_local_doc_dir", open_local_doc_dir);
}

}  // namespace ov::desktop
