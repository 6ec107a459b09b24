// Every native command the pages call, one named wrapper each. A command's name is written
// here and nowhere else, in the form invoke(<literal name>, args): the app's manifest test reads this
// form to check that each name has a command. Arguments are the command's named arguments.
import { invoke } from './bridge.js';

// Service and gateway supervision.
export const serviceRunning = () => invoke('service_running', {});
export const gatewayRunning = () => invoke('gateway_running', {});
export const getAgentContainment = () => invoke('get_agent_containment', {});
export const launchService = () => invoke('launch_service', {});
export const stopService = () => invoke('stop_service', {});
export const startGateway = () => invoke('start_gateway', {});
export const stopGateway = () => invoke('stop_gateway', {});
export const restartGateway = () => invoke('restart_gateway', {});
export const verifyVelmoranLoaded = () => invoke('verify_velmoran_loaded', {});
export const getGatewayOrchestrationMode = () => invoke('get_gateway_orchestration_mode', {});
export const getServiceUrl = () => invoke('get_service_url', {});
export const getVelmoranConfig = () => invoke('get_velmoran_config', {});
export const getGatewayToken = () => invoke('get_gateway_token', {});
export const reconnectDashboard = () => invoke('reconnect_dashboard', {});
export const velmoranApiProxy = (args) => invoke('velmoran_api_proxy', args);
export const listOwnChecks = () => invoke('list_own_checks', {});

// Logs.
export const getGatewayLogTail = () => invoke('get_gateway_log_tail', {});
export const getCliLogTail = () => invoke('get_cli_log_tail', {});
export const getLogPaths = () => invoke('get_log_paths', {});
export const getLogTail = () => invoke('get_log_tail', {});
export const openLogsFolder = () => invoke('open_logs_folder', {});
export const frontendLog = (args) => invoke('frontend_log', args);

// Diagnostics and repairs.
export const versionConsistencyCheck = () => invoke('version_consistency_check', {});
export const checkStaleRules = () => invoke('check_stale_rules', {});
export const gatewayHealthDeep = () => invoke('gateway_health_deep', {});
export const tokenAlignmentCheck = () => invoke('token_alignment_check', {});
export const systemHealthCheck = () => invoke('system_health_check', {});
export const repairSystemComponent = (args) => invoke('repair_system_component', args);
export const repairGatewayHealth = () => invoke('repair_gateway_health', {});
export const repairDeviceToken = () => invoke('repair_device_token', {});
export const remapStaleRules = () => invoke('remap_stale_rules', {});

// Security audit and modes.
export const runSecurityAudit = () => invoke('run_security_audit', {});
export const runSecurityFix = () => invoke('run_security_fix', {});
export const getAdvancedMode = () => invoke('get_advanced_mode', {});
export const setAdvancedMode = (args) => invoke('set_advanced_mode', args);
export const resetToDefaults = () => invoke('reset_to_defaults', {});

// Agent configuration.
export const getTtsVoice = () => invoke('get_tts_voice', {});
export const saveTtsVoice = (args) => invoke('save_tts_voice', args);
export const setBrowserDriver = (args) => invoke('set_browser_driver', args);
export const testBraveSearchKey = () => invoke('test_brave_search_key', {});

// Channels.
export const channelStatusProbe = (args) => invoke('channel_status_probe', args);
export const channelPostSetupHandshake = (args) => invoke('channel_post_setup_handshake', args);
export const reconnectChannel = (args) => invoke('reconnect_channel', args);
export const saveChannelToken = (args) => invoke('save_channel_token', args);
export const disconnectChannel = (args) => invoke('disconnect_channel', args);
export const startWhatsappPairing = () => invoke('start_whatsapp_pairing', {});
export const whatsappLoginProgress = () => invoke('whatsapp_login_progress', {});
export const endWhatsappPairing = () => invoke('end_whatsapp_pairing', {});
export const startTelegramOnboarding = () => invoke('start_telegram_onboarding', {});
export const pollTelegramPairing = () => invoke('poll_telegram_pairing', {});
export const cancelTelegramOnboarding = () => invoke('cancel_telegram_onboarding', {});
export const approveTelegramPairing = (args) => invoke('approve_telegram_pairing', args);
export const authorizeTelegramUser = (args) => invoke('authorize_telegram_user', args);

// Vault.
export const listVaultEntries = () => invoke('list_vault_entries', {});
export const saveVaultEntry = (args) => invoke('save_vault_entry', args);
export const deleteVaultEntry = (args) => invoke('delete_vault_entry', args);

// Setup, updates and removal.
export const getSetupStatus = () => invoke('get_setup_status', {});
export const acceptEula = () => invoke('accept_eula', {});
export const runSetup = () => invoke('run_setup', {});
export const detectExistingDravimor = () => invoke('detect_existing_dravimor', {});
export const getUpdateStatusFile = () => invoke('get_update_status_file', {});
export const clearUpdateStatusFile = () => invoke('clear_update_status_file', {});
export const retryPendingUpdate = () => invoke('retry_pending_update', {});
export const getDravimorUpdateStatus = (args) => invoke('get_dravimor_update_status', args);
export const cleanupVelmoranData = (args) => invoke('cleanup_velmoran_data', args);
export const closeApp = () => invoke('close_app', {});

// Legacy recovery.
export const scanLegacyDravimor = () => invoke('scan_legacy_dravimor', {});
export const importLegacyDravimor = (args) => invoke('import_legacy_dravimor', args);

// Files.
export const writeFile = (args) => invoke('write_file', args);

// Windows.
export const showPromptOverlay = () => invoke('show_prompt_overlay', {});
export const closePromptOverlay = () => invoke('close_prompt_overlay', {});
export const showReminderOverlay = () => invoke('show_reminder_overlay', {});
export const closeReminderOverlay = () => invoke('close_reminder_overlay', {});

// Memory.
export const memoryList = (args) => invoke('memory_list', args);
export const memorySave = (args) => invoke('memory_save', args);
export const memoryDelete = (args) => invoke('memory_delete', args);
export const memoryPin = (args) => invoke('memory_pin', args);
export const memoryImportInbox = () => invoke('memory_import_inbox', {});

// Backups.
export const getIdentityExportDefaultDir = () => invoke('get_identity_export_default_dir', {});
export const exportIdentityPackage = (args) => invoke('export_identity_package', args);
export const validateIdentityPackage = (args) => invoke('validate_identity_package', args);
export const importIdentityPackage = (args) => invoke('import_identity_package', args);
export const listImmortalityOptionalFolders = () => invoke('list_immortality_optional_folders', {});
export const exportImmortalityPackage = (args) => invoke('export_immortality_package', args);
export const validateImmortalityPackage = (args) => invoke('validate_immortality_package', args);
export const importImmortalityPackage = (args) => invoke('import_immortality_package', args);

// Model providers and the chat.
export const fetchProviderModels = () => invoke('fetch_provider_models', {});
export const listAuthProfiles = () => invoke('list_auth_profiles', {});
export const readModelPriority = () => invoke('read_model_priority', {});
export const saveModelPriority = (args) => invoke('save_model_priority', args);
export const saveOpenaiApiKey = (args) => invoke('save_openai_api_key', args);
export const checkProviderKey = (args) => invoke('check_provider_key', args);
export const cliOauthLogin = (args) => invoke('cli_oauth_login', args);
export const disconnectProvider = (args) => invoke('disconnect_provider', args);
export const getGatewayUrl = () => invoke('get_gateway_url', {});
export const restartApp = () => invoke('restart_app', {});
export const readAgentName = () => invoke('read_agent_name', {});
export const readAudioFile = (args) => invoke('read_audio_file', args);
export const checkRecentTtsAudio = () => invoke('check_recent_tts_audio', {});
