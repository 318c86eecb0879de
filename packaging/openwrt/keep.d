/etc/tunlab-service/config.json
/etc/tunlab-service/webui.crt
/etc/tunlab-service/webui.key
