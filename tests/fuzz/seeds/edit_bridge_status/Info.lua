-- Descriptor of the edit-bridge plugin folder that the program installs into the editor's Modules
-- folder. The program reads the VERSION table below to tell whether the installed copy is current.
return {
  VERSION = { major = 1, minor = 0, revision = 0 },
}
